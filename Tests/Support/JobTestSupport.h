#pragma once

// A batch job whose progress reports the test reads back.
#include <memory>
#include <mutex>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"

namespace JobTestSupport {

struct Progress {
    std::mutex lock;
    std::vector<double> values;
    std::shared_ptr<KilnhouseCore::BakeJob> job() {
        return std::make_shared<KilnhouseCore::BakeJob>([this](double value) {
            std::lock_guard guard(lock);
            values.push_back(value);
        });
    }
};

} // namespace JobTestSupport
