/*
 * Reduces a list of runs to what a table cell needs: the summary of one figure, chosen by a
 * pointer to member, or whether the runs were complete.
 */
#include "results.h"

#include <algorithm>

Summary summarizeField(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples) {
        if (sample.*field >= 0) {
            values.push_back(sample.*field);
        }
    }
    if (values.empty()) {
        Summary notMeasured;
        notMeasured.median = notMeasured.low = notMeasured.high = -1;
        return notMeasured;
    }
    return summarize(values);
}

bool allComplete(const std::vector<Sample>& samples) {
    // True for an empty list.
    return std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.complete; });
}
