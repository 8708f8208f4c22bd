#include "app/ChartLoads.h"

namespace corvalis {

void ChartLoads::pageBuilt(const QString& path) {
    pending_ = path;
    next();
}

void ChartLoads::loadFinished() {
    loading_ = false;
    next();
}

void ChartLoads::setVisible(bool visible) {
    visible_ = visible;
    next();
}

void ChartLoads::next() {
    if (loading_ || !visible_ || !pending_) return;
    const QString path = *pending_;
    pending_.reset();
    loading_ = true;
    load_(path);
}

}  // namespace corvalis
