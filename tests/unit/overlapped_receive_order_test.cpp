// The order in which a receive worker finishes: the module's own copy runs on a state of our
// own whose dispatcher holds the worker inside its completion until the title's next receive
// has taken the socket's lock, so a title that starts its next receive as soon as it sees one
// complete meets the worker at its slowest.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <thread>
#include <mutex>
#include <string_view>
#include <vector>

#include "module/xam_state.h"
#include "net/socket_object.h"
#include "testkit/host_socket.h"
#include "testkit/title_fixture.h"
#include "unit/unit_host.h"

namespace orb::testkit {
namespace {

// The host's dispatcher, except that after a completion step the completing thread waits (two
// seconds at most) until someone holds `watched`.
class HoldingDispatcher final : public kernel::IOverlappedDispatcher {
 public:
  explicit HoldingDispatcher(kernel::IOverlappedDispatcher& inner) : inner_(inner) {}
  std::mutex* watched = nullptr;
  void Complete(uint32_t overlapped, const kernel::CompletionRecord& record) override {
    inner_.Complete(overlapped, record);
  }
  void CompleteWith(uint32_t overlapped, Step step) override {
    inner_.CompleteWith(overlapped, std::move(step));
    if (watched == nullptr || !holding_) return;
    holding_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!watched->try_lock()) return;
      watched->unlock();
      std::this_thread::yield();
    }
  }
  uint32_t Query(std::move_only_function<uint32_t()> reader) override { return inner_.Query(std::move(reader)); }
  void Dispatch(uint32_t overlapped, Work work, Step begin, Step end) override {
    inner_.Dispatch(overlapped, std::move(work), std::move(begin), std::move(end));
  }
 private:
  kernel::IOverlappedDispatcher& inner_;
  std::atomic<bool> holding_{true};  // only the first completion is held
};

class OverlappedReceiveOrderTest : public TitleFixture {
 protected:
  uint64_t UnitCall(std::string_view name, std::vector<uint64_t> registers) {
    const xam::GuestThunk thunk = UnitExport(name);
    EXPECT_NE(thunk, nullptr) << name;
    if (thunk == nullptr) return 0;
    xam::GuestContext context{};
    uint64_t* slots[] = {&context.r3, &context.r4, &context.r5, &context.r6,
                         &context.r7, &context.r8, &context.r9, &context.r10};
    for (size_t i = 0; i < registers.size(); ++i) *slots[i] = registers[i];
    thunk(&context, Host(0));
    return context.r3;
  }
};

TEST_F(OverlappedReceiveOrderTest, NextReceiveStartsWhileTheLastOnesWorkerIsStillCompleting) {
  HoldingDispatcher holding(host().overlapped);
  xam::XamState state(host().KernelInterfaces(content_root()));
  state.overlapped = &holding;
  xam::PublishState(&state);

  const uint32_t socket = static_cast<uint32_t>(UnitCall("__imp__NetDll_socket", {1, 2, 2, 17}));
  ASSERT_NE(socket, 0xFFFFFFFFu);
  const uint32_t address = Alloc(16);
  Write16(address, 2);
  Write32(address + 4, 0x7F000001);
  ASSERT_EQ(UnitCall("__imp__NetDll_bind", {1, socket, address, 16}), 0u);
  const uint32_t length = Alloc(4);
  Write32(length, 16);
  ASSERT_EQ(UnitCall("__imp__NetDll_getsockname", {1, socket, address, length}), 0u);
  const uint16_t port = Read16(address + 2);
  xam::SocketRef object = xam::LookupModuleObjectAs<xam::SocketObject>(host().objects, socket);
  ASSERT_TRUE(object);
  holding.watched = &object->mutex;

  const uint32_t event = static_cast<uint32_t>(UnitCall("__imp__NetDll_WSACreateEvent", {}));
  const uint32_t overlapped = Alloc(20);
  Write32(overlapped + 16, event);
  const uint32_t buffers = Alloc(16);
  Write32(buffers, 8);
  Write32(buffers + 4, Alloc(8));
  const uint32_t bytes = Alloc(4);
  const uint32_t flags = Alloc(4);
  ASSERT_EQ(UnitCall("__imp__NetDll_WSARecv", {1, socket, buffers, 1, bytes, flags, overlapped}), ~0ull);
  ASSERT_EQ(thread().GetLastError(), 997u);

  {
    HostSocket peer(HostSocketType::kDatagram);
    ASSERT_EQ(peer.SendTo(port, "x", 1), 1);
  }

  const uint32_t handles = Alloc(4);
  Write32(handles, event);
  ASSERT_EQ(UnitCall("__imp__NetDll_WSAWaitForMultipleEvents", {1, handles, 0, 5000, 0}), 0u);
  // The worker is held inside its completion now.
  EXPECT_EQ(UnitCall("__imp__NetDll_WSARecv", {1, socket, buffers, 1, bytes, flags, overlapped}), ~0ull);
  EXPECT_EQ(thread().GetLastError(), 997u) << "refused while the last receive was only completing";
  EXPECT_EQ(UnitCall("__imp__NetDll_closesocket", {1, socket}), 0u);
  xam::PublishState(nullptr);
}

}  // namespace
}  // namespace orb::testkit
