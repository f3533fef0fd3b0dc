// The order rules of the storing stage's answers, in one place: a sender's
// replies leave in the order the sender's frames arrived (its turns, taken
// when a frame is dispatched, before it reaches a handler thread), and the
// notices of one receiver in the order of that receiver's lane (the stage
// keeps the lanes, StoreStage::Notice).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace TorvikServer {
namespace WexNetIO {
struct RequestBuffer;
}
namespace WexCommon {

class StoreOrder {
 public:
  // A sender's place: the work run at it waits for the sender's earlier
  // places. A place dropped before anything ran at it is given back (an
  // answer the handler sent itself), and the later ones go on.
  class Turn;
  using TurnPtr = std::shared_ptr<Turn>;

  // The sender of a frame, as the stage's order names it (SenderOrder).
  using SenderOf = std::function<std::string(const WexNetIO::RequestBuffer&)>;

  // From now on a frame of one of the commands takes its sender's place
  // when the connection dispatches it (set at start-up, before any
  // listener opens).
  static void TakeAtArrival(std::set<uint16_t> commands, SenderOf senderOf);
  // The place the request took at its arrival, now the caller's; a new
  // place at the end of sender's order when it took none.
  static TurnPtr Of(WexNetIO::RequestBuffer& request, const std::string& sender);
  // A new place at the end of the sender's order.
  static TurnPtr Take(const std::string& sender);
  // Runs run once every earlier place of the turn's sender is done (now,
  // on this thread, when none waits; else on the thread that ends the last
  // of them). The place is done when run returned.
  static void WhenFirst(const TurnPtr& turn, std::function<void()> run);
  // The same, but run tells whether the place is done: false keeps it
  // first (the sender's later places still wait) until the turn's next
  // WhenFirst, which then runs at once. So a step that may answer the
  // sender (a repeat told once an earlier send of its id left) answers in
  // the sender's order, and the work that goes on keeps the place.
  static void WhenFirstKeeping(const TurnPtr& turn, std::function<bool()> run);
  // Ends the place now, as if nothing ran at it, unless work waits or runs
  // at it: the sender's later places go on without it.
  static void GiveUp(const TurnPtr& turn);
  // Whether both are places of one sender and a was taken before b.
  static bool Before(const TurnPtr& a, const TurnPtr& b);
  // Senders with places not yet done (tests).
  static std::size_t OpenSenders();
};

}  // namespace WexCommon
}  // namespace TorvikServer
