// The plug-in as the agent meets it: a shared library loaded with dlopen whose
// only function of its own in the dynamic symbol table is GetSnapClient.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/CFileServerSnapClientBase.h"
#include "host/FXErrorUtil.h"
#include "tests/support/dynamic_symbols.h"

namespace {

using snapscan_test::DynamicSymbols;
using snapscan_test::ReadDynamicSymbols;

TEST(PluginLoadTest, ExportsGetSnapClientAndNothingElseOfOurs) {
    const DynamicSymbols symbols = ReadDynamicSymbols(SNAPSCAN_PLUGIN_PATH);
    EXPECT_EQ(symbols.functions, (std::set<std::string>{"GetSnapClient"}));
    EXPECT_EQ(symbols.objects, std::set<std::string>());
    // The host services come from the host, not from a copy inside the plug-in.
    EXPECT_TRUE(symbols.undefined.count("g_ptrLogWriter")) << "log writer not imported";
    EXPECT_TRUE(symbols.undefined.count("GetObjectGuid"));
}

class TempConfigDir {
public:
    TempConfigDir() {
        char pattern[] = "/tmp/snapscan-load-XXXXXX";
        m_dir = mkdtemp(pattern) ? pattern : "";
        setenv("SNAPSCAN_CONFIG_DIR", m_dir.c_str(), 1);
        setenv("SNAPSCAN_LOG_DIR", m_dir.c_str(), 1);
    }
    ~TempConfigDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    std::string m_dir;
};

TEST(PluginLoadTest, ClientIsMadeAndDestroyedThroughTheInterface) {
    TempConfigDir config;  // no credentials at all
    void* library = dlopen(SNAPSCAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto getSnapClient = reinterpret_cast<GetSnapClientFn>(dlsym(library, "GetSnapClient"));
    ASSERT_NE(getSnapClient, nullptr) << dlerror();
    EXPECT_EQ(dlsym(library, "_ZN17CIsilonSnapClientC1Ev"), nullptr);  // the class stays inside

    CFileServerSnapClientBase* client = getSnapClient();
    ASSERT_NE(client, nullptr);
    // One call through the vtable into the real host services.
    const CRwError result = client->InitArray(12);
    EXPECT_EQ(FXErrorUtil::Win32CodeOf(result), 1627u);
    EXPECT_EQ(FXErrorUtil::MessageOf(result), "Unable to get array credentials.");
    std::set<std::string> none;
    const CRwError cleanup = client->CleanupSnapshot(none);
    EXPECT_EQ(FXErrorUtil::Win32CodeOf(cleanup), 1359u);
    delete client;
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
