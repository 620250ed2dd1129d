// Unlocking the profile and one store update. The key derivation dominates both and must run
// once per operation: an unlock costs one derivation, an update one.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "profile/app_store.hpp"
#include "profile/store_updates.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill;

struct Profile {
    fs::path dir = fs::temp_directory_path() / ("quill-bench-store-" + std::to_string(::getpid()));
    app::AppState state = app::create_app_state(dir);
    Profile() {
        fs::remove_all(dir);
        records::Data d;
        for (int i = 0; i < 50; ++i) {
            records::AccountConfig a;
            a.email = "user" + std::to_string(i) + "@beispiel.de";
            a.password = platform::crypto::SecretString("geheim");
            d.accounts["mailbox-" + std::to_string(i)] = a;
        }
        (void)envelope::store_encrypt(dir / "credentials.json", d,
                                      platform::crypto::SecretString("Passwort1"));
    }
    ~Profile() { fs::remove_all(dir); }
};

// Both are memory-bound and this machine has slow spells of seconds, longer than one of them runs:
// each is timed in nine runs, and the fastest of each is compared.
double fastest(const std::vector<double>& runs) {
    return runs.empty() ? 0.0 : *std::min_element(runs.begin(), runs.end());
}

void Unlock(benchmark::State& s) {
    Profile p;
    for (auto _ : s) {
        auto r = app_store::unlock_app_store(p.state, platform::crypto::SecretString("Passwort1"));
        if (!r.ok()) s.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(Unlock)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest);

// The floor: one Argon2id run with the envelope's parameters (2 passes, 19 MiB).
void BareArgon2id(benchmark::State& s) {
    if (sodium_init() < 0) return s.SkipWithError("libsodium");
    unsigned char salt[crypto_pwhash_SALTBYTES] = {1, 2, 3};
    unsigned char key[32];
    const char password[] = "Passwort1";
    for (auto _ : s) {
        if (crypto_pwhash(key, sizeof key, password, sizeof password - 1, salt, 2, 19'456 * 1024,
                          crypto_pwhash_ALG_ARGON2ID13) != 0)
            s.SkipWithError("argon2id");
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BareArgon2id)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest);

void OneStoreUpdate(benchmark::State& s) {
    Profile p;
    (void)app_store::unlock_app_store(p.state, platform::crypto::SecretString("Passwort1"));
    bool on = false;
    for (auto _ : s) {
        on = !on;
        auto r = store_updates::store_set_ai_enabled(p.state, {{"enabled", on}});
        if (!r.ok()) s.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(OneStoreUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
