/*
 * Passes each batch of runs on to the console output and keeps the items_per_second of the
 * iteration runs without an error, grouped by function name. Median and Medians work on these
 * lists when asked.
 */
#include "bench/support/rate_reporter.h"

#include <algorithm>

namespace kolvane::bench {

void TRateReporter::ReportRuns(const std::vector<Run>& aRuns) {
    ConsoleReporter::ReportRuns(aRuns);
    for (const Run& run : aRuns) {
        if (run.error_occurred || run.run_type != Run::RT_Iteration)
            continue;
        const auto found = run.counters.find("items_per_second");
        if (found != run.counters.end())
            FRates[run.run_name.function_name].push_back(found->second.value);
    }
}

double TRateReporter::Median(const std::string& aName) const {
    const auto found = FRates.find(aName);
    if (found == FRates.end())
        return 0;
    std::vector<double> rates = found->second;
    std::sort(rates.begin(), rates.end());
    // An even count gives the upper of the two middle values: 10, 20, 30 and 40 give index 2, so
    // 30. A list in FRates starts with a value, so it is not empty here.
    return rates[rates.size() / 2];
}

std::map<std::string, double> TRateReporter::Medians() const {
    std::map<std::string, double> result;
    for (const auto& entry : FRates)
        result[entry.first] = Median(entry.first);
    return result;
}

} // namespace kolvane::bench
