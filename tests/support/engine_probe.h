// Test support: the tests' way to the engine's store, which the program reaches only through the
// engine's own operations (Engine is a friend of EngineProbe for this alone). A StoreAccess holds the
// store lock for as long as it lives, like every holder in the engine.
#pragma once

#include <utility>

#include "engine/engine.h"
#include "engine/held_store.h"

namespace zu {

struct EngineProbe {
    class StoreAccess {
      public:
        Store& operator*() const { return access_->store; }
        Store* operator->() const { return &access_->store; }

      private:
        friend struct EngineProbe;
        explicit StoreAccess(Guarded<HeldStore, FairMutex>::Access access) : access_(std::move(access)) {}
        Guarded<HeldStore, FairMutex>::Access access_;
    };

    static StoreAccess store(Engine& engine) {
        auto access = engine.store_->lock();
        // A test may change the sources with it: a pass in flight reads its list again before it writes.
        ++access->sources_generation;
        return StoreAccess(std::move(access));
    }
};

namespace test {

// The engine's store while the result lives.
inline EngineProbe::StoreAccess store_of(Engine& engine) { return EngineProbe::store(engine); }

}  // namespace test
}  // namespace zu
