// nxtestbed::ehci::GuestEhciHost: the working part of a minimal guest EHCI
// host driver, as an operating system's driver programs a controller: it
// resets and starts the controller through its register window, keeps an
// asynchronous schedule (a halted head queue head and one queue head per
// pipe, linked in a ring) and a periodic frame list (interrupt queue heads
// in a tree: one of interval n is linked from every n-th frame and leads to
// those of shorter intervals), builds qTDs over
// buffers in simulated physical memory, waits for the controller to retire
// them, and reads the results back from the tokens. On top of that it
// resets ports and enumerates a device (GET_DESCRIPTOR, SET_ADDRESS,
// SET_CONFIGURATION) and runs bulk transfers.
//
// Waiting: every wait polls guest memory or a register until its condition
// holds, calling the `idle` routine of the options between two looks (a
// test on virtual time advances the controller there; the default sleeps on
// the host's interrupt signal for at most a millisecond). A wait gives up
// with kIOReturnTimeout after `bound` of real time, a bound that only a
// broken controller reaches.
//
// Threads: transfers on different pipes may run on different threads at
// once; Start, Stop and port operations run alone. OnInterrupt,
// InterruptPending and Abort may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/IOMemoryDescriptor.h"
#include "platform/kernel/OSObject.h"
#include "testbed/ehci/GuestEhciRegisters.h"

namespace nxtestbed::ehci {

using nxkernel::IOReturn;

// USB results as a host stack reports them.
inline constexpr IOReturn kGuestPipeStalled = static_cast<IOReturn>(0xe000404f);
inline constexpr IOReturn kGuestOverrun = static_cast<IOReturn>(0xe00002e8);
inline constexpr IOReturn kGuestTransactionError = static_cast<IOReturn>(0xe0004051);
inline constexpr IOReturn kGuestUnderrun = static_cast<IOReturn>(0xe00002e7);

struct SetupPacket {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};
static_assert(sizeof(SetupPacket) == 8);

class GuestEhciHost {
 public:
  struct Options {
    // Called between two looks of a wait; null: the default described above.
    std::function<void()> idle = nullptr;
    std::chrono::milliseconds bound{20000};
    // Whether the periodic schedule runs too (its frame list stays empty).
    bool periodic = false;
  };

  // `registers`: the controller's register window (4096 bytes), mapped.
  GuestEhciHost(volatile void* registers, Options options);
  ~GuestEhciHost();
  GuestEhciHost(const GuestEhciHost&) = delete;
  GuestEhciHost& operator=(const GuestEhciHost&) = delete;

  // Resets the controller (HCRESET, until it reads back clear), gives it
  // the schedules, enables interrupts and runs it with the asynchronous
  // schedule on.
  IOReturn Start();
  // Turns the schedules off and stops the controller (until HCHalted).
  IOReturn Stop();

  uint32_t Read(uint32_t offset) const;  // from the window's start
  void Write(uint32_t offset, uint32_t value);
  uint32_t ReadOp(uint32_t offset) const { return Read(capLength_ + offset); }
  void WriteOp(uint32_t offset, uint32_t value) { Write(capLength_ + offset, value); }

  unsigned PortCount() const;
  uint32_t PortStatus(unsigned port) const { return ReadOp(PortSc(port)); }
  IOReturn WaitForConnect(unsigned port);
  // Drives a port reset: sets Port Reset, waits for the port to be enabled,
  // ends the reset.
  IOReturn ResetPort(unsigned port);

  // A control transfer on the default pipe of the device at `address`:
  // SETUP, an optional data stage of wLength bytes (direction from
  // bmRequestType), the status stage. `actual`: data bytes moved.
  IOReturn Control(uint8_t address, const SetupPacket& setup, void* data, uint32_t* actual = nullptr);
  // A bulk transfer; endpointAddress bit 7 gives the direction. Transfers
  // longer than one queue of qTDs are run as several.
  IOReturn Bulk(uint8_t address, uint8_t endpointAddress, void* data, uint32_t length, uint32_t* actual = nullptr,
                uint16_t maxPacket = 512);
  // One bulk queue with the qTD lengths given (each at most 0x5000 bytes,
  // at most 64): the data of qTD i follows that of the qTDs before it in
  // `data`; in memory each qTD's buffer starts on a page of its own.
  IOReturn BulkQueue(uint8_t address, uint8_t endpointAddress, void* data, const std::vector<uint32_t>& tdBytes,
                     uint32_t* actual = nullptr, uint16_t maxPacket = 512);
  // One transfer of at most 0x5000 bytes through an interrupt queue head on
  // the periodic list, linked from every `interval`-th frame (a power of
  // two). The pipe is another than the bulk pipe of the same endpoint.
  IOReturn Interrupt(uint8_t address, uint8_t endpointAddress, void* data, uint32_t length, uint32_t* actual = nullptr,
                     unsigned interval = 1);

  struct Enumerated {
    uint8_t address = 0;
    std::vector<uint8_t> device;         // the 18-byte device descriptor
    std::vector<uint8_t> configuration;  // the whole configuration descriptor set
    uint8_t configurationValue = 0;
  };
  // Resets the port, reads the device descriptor at address 0, gives the
  // device `address`, reads its first configuration and selects it.
  IOReturn Enumerate(unsigned port, uint8_t address, Enumerated* out);

  // Aborts the pipe of a bulk endpoint as an operating system's driver does
  // when it closes the pipe with a transfer pending: unlinks the pipe's queue
  // head from the asynchronous ring, rings the doorbell and waits for
  // Interrupt on Async Advance (clearing it before and after). The transfer
  // waiting on the pipe then ends with kIOReturnAborted and takes back its
  // qTDs; the pipe's next transfer reuses its queue head, qTDs and buffer,
  // linked into the ring again.
  //
  // The other ways EHCI gives a driver to take queue heads back, as
  // `release` names them: kAsyncOff clears ASE, waits for ASS to read 0,
  // unlinks the queue head and turns the schedule on again; kHalt clears
  // Run, waits for HCHalted, unlinks it and runs the controller again;
  // kPeriodicRemoval (an interrupt pipe) takes the queue head out of the
  // frame list and waits for two frame boundaries.
  enum class Release { kDoorbell, kAsyncOff, kHalt, kPeriodicRemoval };
  IOReturn AbortPipe(uint8_t address, uint8_t endpointAddress, Release release = Release::kDoorbell);
  // The pipe's queue head and qTDs (one page) and its data buffer, as they
  // are now; empty when the pipe does not exist. `interrupt`: the pipe of
  // Interrupt.
  std::vector<uint8_t> PipeMemory(uint8_t address, uint8_t endpointAddress, bool interrupt = false);

  // Clears ASE and waits for ASS to read 0; sets it and waits for ASS.
  IOReturn PauseAsync();
  IOReturn ResumeAsync();

  // Adds the queue heads of `count` further idle pipes to the asynchronous
  // ring, right after its head (devices that are not there: the controller
  // passes over them).
  void AddIdlePipes(unsigned count);

  // Ends every wait now running and every later one with kIOReturnAborted
  // (a transfer the controller will never finish, after a detach).
  void Abort();
  void SetOptions(Options options);

  // For the interrupt routines: whether an enabled interrupt status bit is
  // set, and the routine that wakes the waiting caller.
  bool InterruptPending() const;
  void OnInterrupt();
  uint64_t InterruptCount() const;
  // Called by the filter routine: notes USBSTS's interrupt bits as the
  // interrupt finds them, as a driver's interrupt routine takes them.
  void NoteStatus();
  // Called by the filter routine: notes the ports' status as the interrupt
  // finds them. PortStatusAtInterrupts answers every bit a port's status
  // showed to the interrupts since the last ClearPortStatusAtInterrupts.
  void NotePortStatus();
  uint32_t PortStatusAtInterrupts(unsigned port) const;
  void ClearPortStatusAtInterrupts();

 private:
  struct Pipe;
  // `interval`: an interrupt pipe's (0: a pipe of the asynchronous ring).
  Pipe* GetPipe(uint8_t address, uint8_t endpoint, bool control, uint16_t maxPacket, unsigned interval = 0);
  // Links the interrupt pipes that are linked into the frame list anew
  // (pipes mutex held); a pipe left out keeps its own link.
  void LinkPeriodic();
  // The pipes_ key: an interrupt pipe is another than the bulk pipe of the
  // same endpoint.
  static uint32_t PipeKey(uint8_t address, uint8_t endpointAddress, bool interrupt) {
    return uint32_t{address} << 8 | endpointAddress | (interrupt ? 1u << 16 : 0u);
  }
  // Fills a queue head with no qTD; links one into the asynchronous ring
  // right after its head (pipes mutex held).
  static void EmptyQueueHead(QueueHead* qh, uint32_t characteristics, uint32_t capabilities);
  void LinkIntoRing(QueueHead* qh, uint32_t physical);
  IOReturn RunTds(Pipe* pipe, bool in, void* data, const std::vector<uint32_t>& tdBytes, uint32_t* actual);
  // Sets or clears USBCMD bits and waits for the USBSTS bits to follow.
  IOReturn CommandAndWait(uint32_t set, uint32_t clear, uint32_t statusMask, uint32_t status);
  IOReturn RunQueue(Pipe* pipe, unsigned count, uint32_t* moved);
  bool WaitFor(const std::function<bool()>& condition);
  void Idle();
  bool EnsureData(Pipe* pipe, uint32_t bytes);

  volatile uint8_t* registers_;
  Options options_;
  static constexpr unsigned kNotedPorts = 15;
  std::atomic<uint32_t> portStatusAtInterrupts_[kNotedPorts] = {};
  std::atomic<uint32_t> statusAtInterrupts_{0};
  uint32_t capLength_ = 0x20;
  nxkernel::OSPtr<nxkernel::IOBufferMemoryDescriptor> schedule_;  // frame list and async head
  QueueHead* head_ = nullptr;
  uint32_t* frameList_ = nullptr;
  uint32_t headPhysical_ = 0;
  std::mutex pipesMutex_;
  std::map<uint32_t, std::unique_ptr<Pipe>> pipes_;  // by PipeKey
  unsigned idlePipes_ = 0;
  std::vector<nxkernel::OSPtr<nxkernel::IOBufferMemoryDescriptor>> idleBlocks_;
  std::vector<QueueHead*> idleHeads_;

  mutable std::mutex signalMutex_;
  std::condition_variable signal_;
  uint64_t interrupts_ = 0;
  std::atomic<bool> aborted_{false};
};

}  // namespace nxtestbed::ehci
