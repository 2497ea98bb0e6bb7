// CBOR encode and decode throughput on a master server's node information
// message (a node with its shared USB devices) of about 2 KB and about
// 64 KB, and the whole frame path with zlib compression. Bytes processed are
// the CBOR size, so the figures compare directly; the JSON text reader and
// writer of the JSON library run on the same message for reference.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "common/cbor/Cbor.h"
#include "common/cbor/Converter.h"

namespace {

Json::Value Device(int i) {
  Json::Value usb;
  usb["loc"] = "0x14" + std::to_string(100000 + i);
  usb["cls"].append(i % 2 ? 3 : 9);
  usb["cls"].append(0);
  usb["cls"].append(i % 3);
  usb["vid"] = 0x046d + i;
  usb["pid"] = 0xc52b;
  usb["rev"] = 0x2410;
  Json::Value info;
  info["name"] = "USB Receiver " + std::to_string(i);
  info["nick"] = i % 4 ? "" : "desk dongle";
  info["timeout"] = 30;
  info["kind"] = "usb";
  info["usb"] = usb;
  Json::Value device;
  device["st"] = i % 5 ? "onl" : "off";
  device["info"] = info;
  return device;
}

// A node information message whose CBOR encoding is at least `bytes` long.
Json::Value NodeInfo(size_t bytes) {
  Json::Value node;
  node["st"] = "onl";
  node["name"] = "studio-mac-mini";
  node["addr"]["192.168.1.20:20005"] = true;
  node["addr"]["[fd00::20]:20005"] = true;
  node["udp"] = true;
  node["eip"] = false;
  node["ssl_crt_no"] = "1208925819614629174706176";
  Json::Value message;
  message["cmd"] = "inf_nod";
  message["tag"] = "m1742";
  message["x_node"]["diff"] = false;
  for (int i = 0;; ++i) {
    message["x_node"]["node"] = node;
    std::vector<unsigned char> out;
    cbor::encode(message, out);
    if (out.size() >= bytes) break;
    node["devs"][std::to_string(1000 + i)] = Device(i);
  }
  return message;
}

const Json::Value& Message(int64_t kib) {
  static const Json::Value small = NodeInfo(2 * 1024);
  static const Json::Value large = NodeInfo(64 * 1024);
  return kib <= 2 ? small : large;
}

size_t CborSize(const Json::Value& message) {
  std::vector<unsigned char> out;
  cbor::encode(message, out);
  return out.size();
}

void BM_CborEncode(benchmark::State& state) {
  const Json::Value& message = Message(state.range(0));
  std::vector<unsigned char> out;
  for (auto _ : state) {
    out.clear();
    cbor::encode(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
  state.counters["cbor_bytes"] = double(out.size());
}

void BM_CborDecode(benchmark::State& state) {
  std::vector<unsigned char> bytes;
  cbor::encode(Message(state.range(0)), bytes);
  for (auto _ : state) {
    Json::Value value;
    bool ok = cbor::decode(bytes.data(), bytes.size(), value, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Encode, compress when 2054 bytes or more, and fill the header.
void BM_EncodeFrame(benchmark::State& state) {
  const Json::Value& message = Message(state.range(0));
  std::vector<unsigned char> frame;
  for (auto _ : state) {
    nexalis::JSON::EncodeFrame(message, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CborSize(message)));
  state.counters["frame_bytes"] = double(frame.size());
}

// Inflate and decode the body of a compressed frame.
void BM_DecodeFrameBody(benchmark::State& state) {
  const Json::Value& message = Message(state.range(0));
  std::vector<unsigned char> frame;
  nexalis::JSON::EncodeFrame(message, frame);
  for (auto _ : state) {
    Json::Value value = nexalis::JSON::DecodeFrameBody(frame.data() + 4, frame.size() - 4);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CborSize(message)));
}

void BM_JsonTextWrite(benchmark::State& state) {
  const Json::Value& message = Message(state.range(0));
  Json::FastWriter writer;
  for (auto _ : state) {
    std::string text = writer.write(message);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CborSize(message)));
}

void BM_JsonTextRead(benchmark::State& state) {
  std::string text = Json::FastWriter().write(Message(state.range(0)));
  for (auto _ : state) {
    Json::Value value;
    Json::Reader reader;
    bool ok = reader.parse(text.data(), text.data() + text.size(), value, false);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CborSize(Message(state.range(0)))));
}

// The channel's JSON-text decoder on the same text: the bounded reader's
// scan, then the JSON library's reader. Its ratio to BM_JsonTextRead is the
// cost of the limits.
void BM_JsonDecoder(benchmark::State& state) {
  std::string text = Json::FastWriter().write(Message(state.range(0)));
  for (auto _ : state) {
    Json::Value value;
    std::string error;
    bool ok = nexalis::JSON::JsonDecoder(text.data(), text.size(), value, error);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CborSize(Message(state.range(0)))));
}

}  // namespace

BENCHMARK(BM_CborEncode)->Arg(2)->Arg(64);
BENCHMARK(BM_CborDecode)->Arg(2)->Arg(64);
BENCHMARK(BM_EncodeFrame)->Arg(2)->Arg(64);
BENCHMARK(BM_DecodeFrameBody)->Arg(2)->Arg(64);
BENCHMARK(BM_JsonTextWrite)->Arg(2)->Arg(64);
BENCHMARK(BM_JsonTextRead)->Arg(2)->Arg(64);
BENCHMARK(BM_JsonDecoder)->Arg(2)->Arg(64);
