/*
 * Lays out rows of text as a Markdown or plain table with aligned columns. The headers fix the
 * number of columns, addRow() fits each row to it, and render() finds the widest cell of each
 * column before it writes a line.
 */
#include "table.h"

#include <algorithm>

// Counts the bytes that do not continue a UTF-8 character, so the three-byte "–" is one column
// wide.
size_t displayWidth(const std::string& text) {
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void Table::addRow(std::vector<std::string> cells) {
    // Short rows gain empty cells and long ones lose the surplus; render() indexes widths by
    // column and relies on it.
    cells.resize(headers_.size());
    rows_.push_back(std::move(cells));
}

std::string Table::render(TableStyle style) const {
    std::vector<size_t> widths;
    for (const std::string& header : headers_) {
        widths.push_back(displayWidth(header));
    }
    for (const auto& row : rows_) {
        for (size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], displayWidth(row[column]));
        }
    }
    const bool markdown = style == TableStyle::Markdown;
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = markdown ? "| " : "";
        for (size_t column = 0; column < cells.size(); ++column) {
            std::string padding(widths[column] - displayWidth(cells[column]), ' ');
            text += column == 0 ? cells[column] + padding : padding + cells[column];
            if (column + 1 < cells.size()) {
                text += markdown ? " | " : "  ";
            }
        }
        if (markdown) {
            text += " |";
        } else {
            // Cuts the padding off an empty last cell. On a line of spaces alone npos + 1 is 0, so
            // all of it goes.
            text.erase(text.find_last_not_of(' ') + 1);
        }
        return text + "\n";
    };
    std::string text = line(headers_);
    for (size_t column = 0; column < widths.size(); ++column) {
        if (markdown) {
            // "| name  |" over "|-------|", and right alignment as "---:|"
            text += column == 0 ? "|" + std::string(widths[column] + 2, '-') + "|"
                                : std::string(widths[column] + 1, '-') + ":|";
        } else {
            text += std::string(widths[column], '-') + (column + 1 < widths.size() ? "  " : "");
        }
    }
    text += "\n";
    for (const auto& row : rows_) {
        text += line(row);
    }
    return text;
}
