/*
 * Shows progress either as one terminal line redrawn in place or as plain log lines, chosen once
 * at construction. `drawn_` records whether a line is on the terminal, so that clear() erases only
 * what draw() put there and does nothing for a log.
 */
#include "progress.h"

#include <unistd.h>

namespace {
const auto kRedrawInterval = std::chrono::milliseconds(100);
}

Progress::Progress(std::FILE* out)
    : out_(out), terminal_(isatty(fileno(out)) == 1), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
    clear();
}

void Progress::step(std::string label) {
    label_ = std::move(label);
    // Drops the last step's count, which note() would otherwise redraw behind the new label.
    counted_.clear();
    if (terminal_) {
        draw(label_);
    } else {
        // A log shows how long each step took: minutes and seconds since the start.
        long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count());
        std::fprintf(out_, "usbbench: %ld:%02ld %s\n", seconds / 60, seconds % 60, label_.c_str());
        std::fflush(out_);
    }
}

void Progress::count(long done, long total) {
    if (!terminal_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // The final count is drawn however recent the last drawing was, so that a finished step does
    // not stay at, say, 4990/5000.
    if (done < total && now - lastDraw_ < kRedrawInterval) {
        return;
    }
    counted_ = ": " + std::to_string(done) + "/" + std::to_string(total) + " reports";
    draw(label_ + counted_);
}

void Progress::note(const std::string& message) {
    clear();
    std::fprintf(out_, "usbbench: %s\n", message.c_str());
    if (terminal_ && !label_.empty()) {
        draw(label_ + counted_);
    }
    std::fflush(out_);
}

void Progress::clear() {
    if (drawn_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        drawn_ = false;
    }
}

void Progress::draw(const std::string& text) {
    std::fprintf(out_, "\r\033[Kusbbench: %s", text.c_str());
    std::fflush(out_);
    drawn_ = true;
    lastDraw_ = std::chrono::steady_clock::now();
}
