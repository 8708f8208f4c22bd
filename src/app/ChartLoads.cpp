/*
 * Decides from a few flags whether the newest chart page is loaded, patched in place or kept
 * pending. Every event updates the state and then calls next(), which starts at most one
 * operation; the finish calls clear busy_ and let the next one start.
 */
#include "app/ChartLoads.h"

namespace corvalis {

void ChartLoads::pageBuilt(const QString& path, const ChartPageChange& change) {
    // With build 7 newest, only build 8 can follow. A pending page without recorded changes
    // already needs a load, so later changes cannot be added to it.
    const bool follows = update_ && change.inPlace && visible_ && !loading_ && newest_ &&
                         *newest_ + 1 == change.build && (changes_.size() < kMostChanges) &&
                         (!pending_ || !changes_.empty());
    if (follows)
        changes_.push_back(change);
    else
        changes_.clear();
    newest_ = change.build;
    pending_ = path;
    next();
}

void ChartLoads::loadFinished() {
    busy_ = false;
    loading_ = false;
    next();
}

void ChartLoads::updateFinished(bool applied) {
    busy_ = false;
    if (!applied) {
        // The page shown cannot be brought up to date: the newest is loaded.
        if (!pending_) pending_ = shownPath_;
        changes_.clear();
    }
    next();
}

void ChartLoads::setVisible(bool visible) {
    visible_ = visible;
    next();
}

void ChartLoads::next() {
    if (busy_ || !visible_ || !pending_) return;
    shownPath_ = *pending_;
    pending_.reset();
    busy_ = true;
    if (changes_.empty()) {
        loading_ = true;
        load_(shownPath_);
        return;
    }
    const std::vector<ChartPageChange> changes = std::move(changes_);
    changes_.clear();
    update_(changes);
}

}  // namespace corvalis
