// Cost of a debug line whose channel is off (the common case in hot paths), of a cached
// channel handle, and of a full info line into a sink.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "tarsel/config.h"
#include "tarsel/log.h"

namespace {

void BM_DisabledDebugLine(benchmark::State& state) {
  unsetenv("TARSEL_DEBUG");
  tarsel::config::reset_cache();
  tarsel_log_debug("jit", "warm %d", 0);
  for (auto _ : state) tarsel_log_debug("jit", "block %d", 42);
}
BENCHMARK(BM_DisabledDebugLine);

void BM_ChannelHandle(benchmark::State& state) {
  static tarsel::Channel channel("jit");
  for (auto _ : state) benchmark::DoNotOptimize(channel.on());
}
BENCHMARK(BM_ChannelHandle);

void BM_InfoLineIntoSink(benchmark::State& state) {
  size_t bytes = 0;
  tarsel::set_sink([&](tarsel::Level, std::string_view line) { bytes += line.size(); });
  for (auto _ : state) tarsel_log_info("vd", "frame %d took %d us", 1, 2);
  tarsel::set_sink(nullptr);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InfoLineIntoSink);

}  // namespace
