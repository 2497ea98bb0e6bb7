// Computer A of the demo, the sharing side: simulated USB devices plugged
// into its bus, each offered on a loopback TCP listener; a connecting peer
// gets a parcel transport serving the device through its hub and the server
// translator. It plays its own physical-device watcher (unplug and re-plug)
// and takes its orders from the control channel, as a daemon takes the
// master server's.
//
// Once its devices are up it sends "ready". Orders (tab-separated lines;
// every order is answered "ok ..." or "error <reason>"):
//   share <port> <conn id> <zip> <key> a listener for that device: "ok <tcp port>"
//   unplug <port> / replug <port>      the device leaves the bus / comes back
//   ended <conn id>                    waits until the connection has ended
//   stop <conn id>                     ends the connection
//   quit                               ends everything: "ok", then the process exits
#pragma once

namespace nexalis::Demo {

class SharingComputer {
 public:
  // Devices on the bus (a dongle on port 1, a bulk loopback on port 2).
  static constexpr unsigned char kDonglePort = 1;
  static constexpr unsigned char kLoopbackPort = 2;
  // "wait_device_timeout" in A's settings: seconds an unplugged device may
  // take to come back before its connections end (the default is 10).
  static constexpr int kWaitDeviceSeconds = 3;

  // Runs computer A on the channel's descriptor until "quit" or until the
  // channel closes; the process's exit code.
  static int Run(int controlFd);
};

}  // namespace nexalis::Demo
