// The libraries the first window does not need are opened at the first call of one of their
// functions, through entry points that keep every argument of the call.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace {

#ifdef QUILL_LAZY_LIBRARIES

bool loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}


TEST(LazyLibrary, OpensTheLibraryAtItsFirstCallAndPassesVariadicArguments) {
    ASSERT_FALSE(loaded("libcurl.so.4"));
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(loaded("libcurl.so.4"));

    // The first calls of these two go through the resolver, whose saved registers carry the
    // variadic argument.
    int marker = 0;
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &marker), CURLE_OK);
    void* back = nullptr;
    ASSERT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &back), CURLE_OK);
    EXPECT_EQ(back, &marker);
    ASSERT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1234L), CURLE_OK);
    curl_easy_cleanup(handle);
}

TEST(LazyLibrary, TheProgramDoesNotNeedThemAtItsStart) {
    auto listing = quill::test::run_checked({"readelf", "-d", QUILL_PROGRAM});
    ASSERT_TRUE(listing.ok()) << listing.error();
    const std::string& needed = listing->out;
    // The listing is the program's: its window library is among what it needs.
    ASSERT_NE(needed.find("[libwebkit2gtk-4.1.so.0]"), std::string::npos) << needed;
    for (const char* lazy : {"libcurl.so", "libssl.so", "libcrypto.so", "libgmime-3.0.so",
                             "libgsf-1.so", "libsodium.so", "libayatana-appindicator3.so"})
        EXPECT_EQ(needed.find(std::string("[") + lazy), std::string::npos) << lazy;
}

#endif

}  // namespace
