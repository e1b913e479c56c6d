#pragma once
// Host services handed to the module when a title starts (the XAMKernelInterfaces bundle).
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace orb::kernel {

// Guest memory: the 4 GiB guest address space of the running title.
class IGuestMemory {
 public:
  virtual ~IGuestMemory() = default;
  // slot 1: committed, zero-filled guest memory; 0 when there is no room. flags bit 0: from the
  // virtual heap (the only heap the module asks for).
  virtual uint32_t Allocate(uint32_t size, uint32_t alignment, uint32_t flags) = 0;
  // slot 2: releases a block of slot 1 or slot 4; flags 0.
  virtual void Free(uint32_t address, uint32_t flags) = 0;
  // slot 3: whether the address lies in committed guest memory.
  virtual bool IsCommitted(uint32_t address) = 0;
  // slot 4: physical memory (guest addresses from 0xA0000000) between `lowest` and `highest`.
  virtual uint32_t AllocatePhysical(uint32_t size, uint32_t page_size, uint32_t protection, uint32_t lowest,
                                    uint32_t highest, uint32_t alignment) = 0;
  // slot 5: host address of guest address 0.
  virtual uint8_t* GetMembase() = 0;
  // slot 6: size of the block that starts at `address`, 0 when none does.
  virtual uint32_t QueryBlockSize(uint32_t address) = 0;
  // slot 7: whether every byte of [address, address + size) is committed (size 0 asks for one
  // byte). A range that leaves the 4 GiB guest space is not.
  virtual bool IsRangeCommitted(uint32_t address, uint64_t size) = 0;
  // slot 8: copies `size` bytes into guest memory at `address` if the whole range is committed,
  // in step with frees and decommits (so a title freeing the buffer meanwhile cannot make the
  // write fault); false, with nothing written, when any of it is not committed. Host threads
  // write guest memory only through this.
  virtual bool WriteCommitted(uint32_t address, const void* data, uint32_t size) = 0;
};

// The title workspace heap behind XamAlloc.
class ITitleWorkspace {
 public:
  virtual ~ITitleWorkspace() = default;
  // slot 1
  virtual Expected<uint32_t> Allocate(uint32_t size, bool zero_fill) = 0;
  // slot 2
  virtual void Free(uint32_t address) = 0;
  // slot 3: whether the address is a block of this heap.
  virtual bool Owns(uint32_t address) = 0;
};

// Control of the running title.
class IRuntimeControl {
 public:
  virtual ~IRuntimeControl() = default;
  // slot 1: ends the running title.
  virtual void TerminateTitle() = 0;
  // slot 2: ends the running title with an exit reason (2: after the disc-read error).
  virtual void ExitTitle(uint8_t reason) = 0;
};

// Where guest debug text goes.
class IDebugOutput {
 public:
  virtual ~IDebugOutput() = default;
  // slot 1
  virtual void Write(std::string_view text) = 0;
};

}  // namespace orb::kernel
