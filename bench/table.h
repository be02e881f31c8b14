// A table of text cells, printed aligned for a terminal or as Markdown.
#ifndef BENCH_TABLE_H
#define BENCH_TABLE_H

#include <string>
#include <vector>

enum class TableStyle { Terminal, Markdown };

class Table {
public:
    explicit Table(std::vector<std::string> headers);

    // A row with as many cells as there are headers.
    void addRow(std::vector<std::string> cells);
    const std::vector<std::string>& headers() const { return headers_; }
    const std::vector<std::vector<std::string>>& rows() const { return rows_; }

    // The first column is left-aligned, the others right-aligned (figures).
    // Both styles pad every cell to its column's width, so that a Markdown
    // file reads as well as it renders.
    std::string render(TableStyle style) const;

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// Characters as a terminal shows them: UTF-8 sequences count once.
size_t displayWidth(const std::string& text);

#endif
