// The card emitter's type alone, for headers that pass an emitter on without
// building cards (no JSON here).
#pragma once

#include <functional>

namespace tolvan::repository::msg_card {

struct MsgCardEvent;
// Takes one card update; may be called from several tool tasks at once. An
// empty function means that no cards are sent.
using MsgCardEmitter = std::function<void(const MsgCardEvent&)>;

}  // namespace tolvan::repository::msg_card
