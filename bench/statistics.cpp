#include "statistics.h"

#include <algorithm>
#include <cstdio>

Summary summarize(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values.size(), values[values.size() / 2], values.front(), values.back()};
}

std::string fixed(double value, int decimals) {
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
