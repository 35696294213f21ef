/*
 * Gives tests static access to the private job state of CIsilonSnapClient through friendship.
 * Getters for containers, pointers and spools return non-const references, so a test can read a
 * member or replace it to drive one operation directly. The Set* helpers assign copies. The scalar
 * getters return values, and the string getters return const references. RewindDelivery puts both
 * row spools and the delivery stage back to where delivery starts.
 */
#pragma once

// Test access to the job state of CIsilonSnapClient (the class names this peer
// as its friend). References are returned, so a test can also set a member to
// drive one operation directly.

#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "snapclient/IsilonSnapClient.h"

class CIsilonSnapClientTest {
public:
    static std::list<FileServerExportInfo>& Shares(CIsilonSnapClient& c) { return c.m_shares; }
    static std::map<std::string, std::string>& ContentMapperPaths(CIsilonSnapClient& c) {
        return c.m_contentMapperPaths;
    }
    // Returns the shared_ptr itself, so a test can swap in another ManageIsilon object or reset it
    // to empty.
    static boost::shared_ptr<ManageIsilon>& Array(CIsilonSnapClient& c) { return c.m_array; }
    static boost::shared_ptr<CSnapDiffEventMonitor>& EventMonitor(CIsilonSnapClient& c) {
        return c.m_eventMonitor;
    }
    // The further paths of hard-linked files, delivered after the database's rows.
    static snapclient::LinkRowSpill& LinkRows(CIsilonSnapClient& c) { return c.m_linkRows; }
    // Delivery from its start again, once the database was rewound (PrepareSelectQuery).
    static void RewindDelivery(CIsilonSnapClient& c) {
        // Both spools are rewound before the stage is set back to kRemovals, which is where
        // delivery begins again.
        c.m_removedRows.Rewind();
        c.m_linkRows.Rewind();
        c.m_delivering = CIsilonSnapClient::Delivering::kRemovals;
    }
    static const std::string& SnapNamePrefix(const CIsilonSnapClient& c) {
        return c.m_snapNamePrefix;
    }
    static bool HasContentMapper(const CIsilonSnapClient& c) { return c.m_hasContentMapper; }
    static const _NASArrayInfo& ArrayInfo(const CIsilonSnapClient& c) { return c.m_arrayInfo; }
    static const boost::shared_ptr<ApplicationId>& AppId(const CIsilonSnapClient& c) {
        return c.m_appId;
    }

    // Scalars are returned by value, so changing one of these needs a setter, as SetJobId and
    // SetPrevJobId provide for the job ids.
    static ULONG ClientId(const CIsilonSnapClient& c) { return c.m_clientId; }
    static ULONG AppType(const CIsilonSnapClient& c) { return c.m_appType; }
    static ULONG SubclientId(const CIsilonSnapClient& c) { return c.m_subclientId; }
    static LONGLONG JobId(const CIsilonSnapClient& c) { return c.m_jobId; }
    static LONGLONG PrevJobId(const CIsilonSnapClient& c) { return c.m_prevJobId; }
    static const std::string& JobResultsDir(const CIsilonSnapClient& c) {
        return c.m_jobResultsDir;
    }
    static const std::string& ExtraText(const CIsilonSnapClient& c) { return c.m_extraText; }
    static const std::string& SnapMapInfoFile(const CIsilonSnapClient& c) {
        return c.m_snapMapInfoFile;
    }
    static LONGLONG ExtraValue1(const CIsilonSnapClient& c) { return c.m_extraValue1; }
    static LONGLONG ExtraValue2(const CIsilonSnapClient& c) { return c.m_extraValue2; }
    static LONGLONG ExtraValue3(const CIsilonSnapClient& c) { return c.m_extraValue3; }

    // Replaces the whole share list with a copy, dropping whatever the client held.
    static void SetShares(CIsilonSnapClient& c, const std::list<FileServerExportInfo>& shares) {
        c.m_shares = shares;
    }
    static void SetJobId(CIsilonSnapClient& c, LONGLONG jobId) { c.m_jobId = jobId; }
    static void SetPrevJobId(CIsilonSnapClient& c, LONGLONG prevJobId) {
        c.m_prevJobId = prevJobId;
    }
    static void SetSnapMapInfoFile(CIsilonSnapClient& c, const std::string& path) {
        c.m_snapMapInfoFile = path;
    }
    static void SetContentMapperPaths(CIsilonSnapClient& c,
                                      const std::map<std::string, std::string>& paths) {
        c.m_contentMapperPaths = paths;
    }
};
