// Claims on temporaries for the Python-facing layer: the path converted
// once, the platform layer called without the interpreter lock, its errors
// raised.
#include "native/fs/temporary_claim.hpp"

#include "native/fs/errors.hpp"

namespace fs {

// Ties a converted path to the platform layer's claim on it, so that each later call passes both
// together. A claim starts in one of the two factories, which raise on a system error; renaming or
// placing it then moves the stored path along, and removal acts on whatever path is stored by
// then.
struct temporary_claim::state {
    native_path path;
    os::temporary_claim claim;
};

temporary_claim::temporary_claim(std::unique_ptr<state> s) : state_(std::move(s)) {}

// Defined here, where `state` is complete, because the unique_ptr has to delete it.
temporary_claim::~temporary_claim() = default;

std::unique_ptr<temporary_claim> temporary_claim::new_temporary(handle path) {
    auto s = std::make_unique<state>();
    s->path = convert(path);
    if (os::error e = blocking([&](unlocked& gil) { return os::claim_new_temporary(s->path.native, s->claim, gil.hook()); })) {
        raise(e, &s->path);
    }
    return std::unique_ptr<temporary_claim>(new temporary_claim(std::move(s)));
}

std::unique_ptr<temporary_claim> temporary_claim::leftover(handle path) {
    auto s = std::make_unique<state>();
    s->path = convert(path);
    bool abandoned = false;
    if (os::error e = blocking([&](unlocked& gil) {
            return os::claim_leftover(s->path.native, s->claim, abandoned, gil.hook());
        })) {
        raise(e, &s->path);
    }
    // A path not reported as abandoned is no error: the caller gets nullptr and must test for it,
    // and `s` is destroyed here.
    if (!abandoned) return nullptr;
    return std::unique_ptr<temporary_claim>(new temporary_claim(std::move(s)));
}

bool temporary_claim::held() const { return state_->claim.held(); }

void temporary_claim::rename_to(handle target) {
    // Converted while the interpreter lock is still held, and before the rename, so a target that
    // cannot be converted leaves the claim's path unchanged.
    native_path to = convert(target);
    if (os::error e = blocking([&](unlocked& gil) {
            return os::rename_claimed(state_->claim, state_->path.native, to.native, gil.hook());
        })) {
        raise(e, &to);
    }
    // Reached only after success: with a claim on "a" renamed to "b", a later remove() passes "b",
    // while a failed rename keeps "a".
    state_->path = std::move(to);
}

void temporary_claim::place_at(handle target) {
    native_path to = convert(target);
    if (os::error e = blocking([&](unlocked& gil) {
            // A failed rename returns its own error at once, and the directory is not synced.
            if (os::error renamed = os::rename_claimed_no_replace(state_->claim, state_->path.native, to.native, gil.hook())) {
                return renamed;
            }
            return os::sync_directory(os::directory_part(to.native), gil.hook());
        })) {
        raise(e, &to);
    }
    state_->path = std::move(to);
}

void temporary_claim::remove() {
    if (os::error e = blocking([&](unlocked& gil) {
            return os::remove_claimed(state_->claim, state_->path.native, gil.hook());
        })) {
        raise(e, &state_->path);
    }
}

}  // namespace fs
