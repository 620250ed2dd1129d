// Reading the byte array of save_attachment: 30,000,000 elements as the page sends them, read
// by the argument reader, and the same text through a full JSON value tree for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "app/app_arguments.hpp"
#include "app/app_dispatch.hpp"
#include "support/test_main_thread.hpp"

namespace {

constexpr std::size_t largest_attachment = 30'000'000;

const std::string& attachment_text(std::size_t count) {
    static std::map<std::size_t, std::string> texts;
    auto& text = texts[count];
    if (text.empty()) {
        std::mt19937 random(7);
        text.reserve(count * 4 + 64);
        text = R"({"filename":"Anhang.bin","bytes":[)";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) text += ',';
            text += std::to_string(random() % 256);
        }
        text += "]}";
    }
    return text;
}

void report(benchmark::State& state, std::size_t count) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(attachment_text(count).size()));
    state.counters["elements"] = static_cast<double>(count);
}

// The reader alone: check the argument object, then read the byte list.
void BM_ArgumentReader(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string& text = attachment_text(count);
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = text;  // the bridge hands over its own text
        state.ResumeTiming();
        auto args = quill::app::Arguments::parse("save_attachment", std::move(copy));
        auto bytes = args.value().byte_list("bytes");
        if (!bytes.ok() || bytes.value().size() != count) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(bytes);
    }
    report(state, count);
}
BENCHMARK(BM_ArgumentReader)
    ->Arg(largest_attachment)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same through a value tree: one JSON value per element before the bytes exist.
void BM_ValueTree(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string& text = attachment_text(count);
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        auto bytes = value["bytes"].get<std::vector<std::uint8_t>>();
        if (bytes.size() != count) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(bytes);
    }
    report(state, count);
}
BENCHMARK(BM_ValueTree)
    ->Arg(largest_attachment)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole road: dispatcher entry, task, argument reading and the job's hand-over.
void BM_DispatchSaveAttachment(benchmark::State& state) {
    using namespace quill;
    const auto count = static_cast<std::size_t>(state.range(0));
    auto runtime = std::move(platform::runtime::Runtime::start({})).value();
    test::TestMainThread main;
    app::StateRegistry states;
    app::CommandBodies bodies;
    bodies.save_attachment = [](app::SaveAttachmentArgs args) -> Result<app::Job> {
        return app::Job([size = args.bytes.size()]() -> app::Outcome { return size; });
    };
    app::Dispatcher dispatcher(*runtime, main, states, std::move(bodies));
    const std::string& text = attachment_text(count);
    for (auto _ : state) {
        state.PauseTiming();
        std::string copy = text;
        std::promise<app::Answer> answered;
        auto answer = answered.get_future();
        state.ResumeTiming();
        dispatcher.invoke("save_attachment", std::move(copy),
                          [&](app::Answer a) { answered.set_value(std::move(a)); });
        auto a = answer.get();
        if (a.kind != app::Answer::Kind::value || a.value != count)
            state.SkipWithError("wrong answer");
    }
    report(state, count);
}
BENCHMARK(BM_DispatchSaveAttachment)
    ->Arg(largest_attachment)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
