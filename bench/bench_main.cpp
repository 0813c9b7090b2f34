// The benchmarks' main: Google Benchmark's own, except that it ends with status 1 when a benchmark
// reported an error (State::SkipWithError). The library (1.7) prints such a run as "ERROR
// OCCURRED" and still ends with status 0, so a broken benchmark would pass its ctest run. Only the
// runs the library reports are seen: with aggregates only and several repetitions it drops an
// errored repetition from the report, which is why the short mode runs one (smoke.h).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

// The library's display reporter (console, JSON or CSV, as --benchmark_format says), with the
// errored runs counted on their way to it.
class ErrorCounter final : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) ++errors_;
        }
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }
    int errors() const { return errors_; }

private:
    benchmark::BenchmarkReporter* display_ = benchmark::CreateDefaultDisplayReporter();  // the library's own
    int errors_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorCounter reporter;
    const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (matched == 0) {
        std::fprintf(stderr, "no benchmark ran\n");
        return 1;
    }
    if (reporter.errors() > 0) {
        std::fprintf(stderr, "%d benchmark run(s) reported an error\n", reporter.errors());
        return 1;
    }
    return 0;
}
