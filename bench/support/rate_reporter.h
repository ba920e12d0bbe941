#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kolvane::bench {

// Console output, and the rows per second of every benchmark that ran, for the summary lines a
// benchmark program prints at the end. scripts/bench reads the figure lines:
// FIGURE, name, rows/s, reference, reference rows/s, goal (tab-separated).
class TRateReporter : public benchmark::ConsoleReporter {
public:
    explicit TRateReporter(OutputOptions aOptions = OO_Defaults) : ConsoleReporter(aOptions) {}
    void ReportRuns(const std::vector<Run>& aRuns) override;

    // Median of the benchmark's repetitions, 0 when it did not run or failed.
    double Median(const std::string& aName) const;
    // The median of each benchmark that ran, by name.
    std::map<std::string, double> Medians() const;

private:
    std::map<std::string, std::vector<double>> FRates;
};

} // namespace kolvane::bench
