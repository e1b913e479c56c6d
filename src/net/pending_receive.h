#pragma once
// An overlapped receive in progress on a socket: at most one per socket, owned by the socket
// object and guarded by its mutex.
namespace orb::xam {

class PendingReceive {
 public:
  // Frees the receive without completing it (its worker is stopped and joined first).
  virtual ~PendingReceive() = default;
  // Finishes the receive: stops and joins its worker, completes it as cancelled unless the
  // worker delivered an outcome, and gives the socket's reference back.
  virtual void Finish() = 0;
  // Whether the receive has delivered its outcome (a new receive may then replace it).
  virtual bool finished() const = 0;
};

}  // namespace orb::xam
