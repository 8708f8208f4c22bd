#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/ChartPageChange.h"

namespace corvalis {

// When the chart view loads the page, and when it brings the page it shows
// up to a newer one in place instead. A load of a large page costs far more
// than building it, so the view never starts a load while one is running:
// pages built meanwhile come down to the newest, loaded once the running one
// ends. While nobody can see the chart (the window minimised or hidden, or
// another page showing) nothing is loaded; the newest page is loaded as soon
// as the chart shows again. A page that only differs from the one shown by
// the changes of the builds after it, each built while the chart could be
// seen and no load ran, is handed to the page shown as those changes, in
// one update; an update the page cannot take loads the page instead.
class ChartLoads {
public:
    using Load = std::function<void(const QString& path)>;
    using Update = std::function<void(const std::vector<ChartPageChange>& changes)>;

    // The most changes handed over in one update; more are loaded.
    static constexpr std::size_t kMostChanges = 64;

    explicit ChartLoads(Load load, Update update = {})
        : load_(std::move(load)), update_(std::move(update)) {}

    // A build wrote the page at path.
    void pageBuilt(const QString& path, const ChartPageChange& change = {});
    // The view's load ended, well or not.
    void loadFinished();
    // The update handed to the page ended: applied, or not taken.
    void updateFinished(bool applied);
    // Whether the chart can be seen.
    void setVisible(bool visible);

    [[nodiscard]] bool loading() const { return busy_; }
    [[nodiscard]] bool pending() const { return pending_.has_value(); }

private:
    void next();

    Load load_;
    Update update_;
    std::optional<QString> pending_;  // the newest page not shown yet
    // How it differs from the page shown, build by build; empty when it is
    // to be loaded.
    std::vector<ChartPageChange> changes_;
    // The build of the newest page, shown or pending, when it can take the
    // next one's change.
    std::optional<std::uint64_t> newest_;
    QString shownPath_;
    bool busy_ = false;     // a load or an update is under way
    bool loading_ = false;  // a load is
    bool visible_ = false;
};

}  // namespace corvalis
