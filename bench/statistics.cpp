/*
 * Reduces sets of measured values to a count, a median and two bounds, and prints such figures.
 * summarize() gives the plain range. The other medians pool all groups, resample them with
 * resampledMedians() and read a percentile interval from the sorted medians or from their
 * differences. Empty input gives a Summary with count 0, which range() and minMedianMax() show as
 * a dash.
 */
#include "statistics.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// Sorts the caller's vector and needs at least one value, as half - 1 would wrap below 0 on an
// empty one. Of 1, 2, 4, 9 it gives 3.
double trueMedian(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// The medians of `count` two-level resamples of `groups` (those with values),
// drawn from a fixed seed so that the same values always give the same
// interval.
std::vector<double> resampledMedians(const std::vector<const std::vector<double>*>& groups, int count) {
    std::mt19937 random(20);
    std::uniform_int_distribution<size_t> pickGroup(0, groups.size() - 1);
    std::vector<double> medians(count);
    std::vector<double> resample;
    for (double& m : medians) {
        resample.clear();
        // As many groups are drawn as there are, but a resample's size varies with their lengths:
        // groups of 4 and 2 values can give 8, 6 or 4.
        for (size_t g = 0; g < groups.size(); ++g) {
            // One group is always itself: no draw, so that its interval is
            // the one-level bootstrap's, draw for draw.
            const std::vector<double>& group = *groups[groups.size() == 1 ? 0 : pickGroup(random)];
            std::uniform_int_distribution<size_t> pick(0, group.size() - 1);
            for (size_t i = 0; i < group.size(); ++i) {
                resample.push_back(group[pick(random)]);
            }
        }
        m = trueMedian(resample);
    }
    return medians;
}

// The values of all groups into `all`, and the groups that have any.
std::vector<const std::vector<double>*> measuredGroups(const std::vector<std::vector<double>>& groups,
                                                       std::vector<double>& all) {
    std::vector<const std::vector<double>*> measured;
    for (const std::vector<double>& group : groups) {
        all.insert(all.end(), group.begin(), group.end());
        if (!group.empty()) {
            // Points into the caller's groups, which must outlive the result.
            measured.push_back(&group);
        }
    }
    return measured;
}

constexpr int kResamples = 10000;

struct Bounds {
    double low;
    double high;
};

// The 5th and the 95th percentile of `values`, which it sorts.
Bounds ninetyPerCent(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    // Of 10,000 values these are the indexes 500 and 9,499, which leaves 500 beyond each end. It
    // takes two values at least, or the upper index wraps.
    return {values[values.size() * 5 / 100], values[values.size() * 95 / 100 - 1]};
}

}  // namespace

Summary summarize(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values.size(), values[values.size() / 2], values.front(), values.back()};
}

Summary medianWithInterval(const std::vector<double>& values) {
    return medianWithGroupedInterval({values});
}

Summary medianWithGroupedInterval(const std::vector<std::vector<double>>& groups) {
    std::vector<double> all;
    std::vector<const std::vector<double>*> measured = measuredGroups(groups, all);
    if (all.empty()) {
        return {};
    }
    const size_t count = all.size();
    const double median = trueMedian(all);
    std::vector<double> medians = resampledMedians(measured, kResamples);
    const Bounds bounds = ninetyPerCent(medians);
    return {count, median, bounds.low, bounds.high};
}

Summary medianWithRepeatInterval(const std::vector<std::vector<double>>& groups) {
    std::vector<double> all;
    std::vector<const std::vector<double>*> measured = measuredGroups(groups, all);
    if (all.empty()) {
        return {};
    }
    const size_t count = all.size();
    const double median = trueMedian(all);
    std::vector<double> medians = resampledMedians(measured, 2 * kResamples);
    std::vector<double> differences(kResamples);
    for (int i = 0; i < kResamples; ++i) {
        // Each median is used in one pair only, so no two differences share a resample. They lie
        // around 0: bounds of -0.03 and 0.03 about a median of 1.01 give 0.98 to 1.04.
        differences[i] = medians[2 * i] - medians[2 * i + 1];
    }
    const Bounds bounds = ninetyPerCent(differences);
    return {count, median, median + bounds.low, median + bounds.high};
}

std::string fixed(double value, int decimals) {
    // A signed quantity such as a difference cannot be shown with this, as its negative values
    // turn into a dash.
    if (value < 0) {
        return "–";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string range(const Summary& summary, int decimals) {
    return summary.count == 0 ? "–" : fixed(summary.low, decimals) + "–" + fixed(summary.high, decimals);
}

std::string ratio(double value, double floor) {
    if (value < 0 || floor <= 0) {
        return "–";
    }
    return fixed(value / floor, 2) + "×";
}

std::string minMedianMax(const Summary& summary, int decimals) {
    if (summary.count == 0) {
        return "–";
    }
    if (summary.count == 1) {
        return fixed(summary.median, decimals);
    }
    return fixed(summary.low, decimals) + " / " + fixed(summary.median, decimals) + " / " + fixed(summary.high, decimals);
}
