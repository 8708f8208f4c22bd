#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace corvalis {

// When the chart view loads the page. A load of a large page costs far more
// than building it, so the view never starts a load while one is running:
// pages built meanwhile come down to the newest, loaded once the running one
// ends. While nobody can see the chart (the window minimised or hidden, or
// another page showing) nothing is loaded; the newest page is loaded as soon
// as the chart shows again.
class ChartLoads {
public:
    explicit ChartLoads(std::function<void(const QString& path)> load) : load_(std::move(load)) {}

    // A build wrote the page at path.
    void pageBuilt(const QString& path);
    // The view's load ended, well or not.
    void loadFinished();
    // Whether the chart can be seen.
    void setVisible(bool visible);

    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] bool pending() const { return pending_.has_value(); }

private:
    void next();

    std::function<void(const QString&)> load_;
    std::optional<QString> pending_;
    bool loading_ = false;
    bool visible_ = false;
};

}  // namespace corvalis
