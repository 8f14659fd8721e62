#include "native/py/holding.hpp"

#include <atomic>

namespace py::holding {
namespace {

constexpr std::int64_t no_interpreter = -1;

// Read by the imports of other interpreters, which may run under a GIL of
// their own: the release of a holding is published by the store of
// no_interpreter, after everything the holding kept is forgotten.
std::atomic<std::int64_t> holder_id{no_interpreter};
std::atomic<std::uint64_t> holding_number{1};

std::int64_t running_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

}  // namespace

holder who() {
    const std::int64_t id = holder_id.load(std::memory_order_acquire);
    if (id == no_interpreter) return holder::none;
    return id == running_interpreter() ? holder::this_interpreter : holder::another;
}

claim_result claim() {
    const std::int64_t running = running_interpreter();
    std::int64_t expected = no_interpreter;
    if (holder_id.compare_exchange_strong(expected, running, std::memory_order_acq_rel)) return claim_result::claimed;
    return expected == running ? claim_result::already_held : claim_result::held_by_another;
}

std::uint64_t number() { return holding_number.load(std::memory_order_relaxed); }

bool is(std::uint64_t holding) noexcept {
    return holding_number.load(std::memory_order_relaxed) == holding &&
           holder_id.load(std::memory_order_relaxed) != no_interpreter;
}

void release() noexcept {
    holding_number.fetch_add(1, std::memory_order_relaxed);
    holder_id.store(no_interpreter, std::memory_order_release);
}

}  // namespace py::holding
