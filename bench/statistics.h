// The figures the tables show: median and range of a set of runs, ratios.
#ifndef BENCH_STATISTICS_H
#define BENCH_STATISTICS_H

#include <cstddef>
#include <string>
#include <vector>

struct Summary {
    size_t count = 0;
    double median = 0;  // of an even count, the upper of the two middle values
    double low = 0;
    double high = 0;
};

Summary summarize(std::vector<double> values);

// The median of `values` (of an even count, the mean of the two middle
// values) with its bootstrap 90 % interval in low and high: the 5th and 95th
// percentile of the medians of 10,000 resamples, drawn from a fixed seed so
// that the same values always give the same interval.
Summary medianWithInterval(const std::vector<double>& values);

// The median of all the values of `groups` (rounds, a group for each boot
// of the guest they ran in) with a two-level bootstrap 90 % interval: each
// resample draws as many groups as there are, with replacement, and from
// each group drawn as many of its values, so that the interval holds the
// spread between groups as well as within them. One group gives
// medianWithInterval() of its values.
Summary medianWithGroupedInterval(const std::vector<std::vector<double>>& groups);

// The same median, with the 90 % interval that a repeat run's median, made
// the same way, falls in: the median plus the 5th and 95th percentile of the
// difference between two independent resamples' medians (the run's error
// and the repeat's add up, so it is about 1.4 times as wide as the
// interval of medianWithGroupedInterval()).
Summary medianWithRepeatInterval(const std::vector<std::vector<double>>& groups);

// `value` with `decimals` decimals; "–" for a negative value, which stands for
// "not measured".
std::string fixed(double value, int decimals);
// "1498–1862"
std::string range(const Summary& summary, int decimals);
// "0.99×" for value / floor, "–" when either is not measured or floor is 0.
std::string ratio(double value, double floor);
// "264 / 677 / 979": min / median / max, or the one value of a single trial.
std::string minMedianMax(const Summary& summary, int decimals);

#endif
