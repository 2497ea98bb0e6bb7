/*
 * Turns bytes from one client at a time into commands inside a single blocking loop. Bytes gather
 * in a line buffer across reads; at each line feed ParseObject checks the text, the caller's
 * function computes the answer, and CompactLine's form of it is written back before the next byte
 * is looked at. A stop is therefore noticed between reads, not while a command runs.
 */
#include "testbed/programs/AdminLines.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <json/json.h>

namespace nexalis::testbed {

namespace {

constexpr int kMaxJsonDepth = 100;

bool ParseObject(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxJsonDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The JSON reader throws when nesting goes past stackLimit; catching it here turns too deep a
  // text into an ordinary refusal.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors) && value.isObject();
  } catch (const std::exception&) {
    return false;
  }
}

std::string CompactLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

void ServeAdminLines(int stopped, int admin, const std::function<Json::Value(const Json::Value&)>& run) {
  int client = -1;
  std::string line;
  for (;;) {
    // While a client is connected the listening socket is not polled, so further connections wait
    // in its backlog. poll ignores negative descriptors, which is why admin < 0 leaves only the
    // stop descriptor.
    pollfd waits[2] = {{stopped, POLLIN, 0}, {client >= 0 ? client : admin, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[0].revents != 0) break;
    if (waits[1].revents == 0) continue;
    if (client < 0) {
      client = accept4(admin, nullptr, nullptr, SOCK_CLOEXEC);
      line.clear();
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(client, buffer, sizeof(buffer));
    bool keep = got > 0;
    // One read may hold several commands, or only part of one, whose start then stays in line for
    // the next read.
    for (ssize_t i = 0; keep && i < got; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        keep = line.size() <= kMaxAdminLineBytes;
        continue;
      }
      Json::Value command;
      Json::Value answer;
      if (ParseObject(line, command)) {
        answer = run(command);
      } else {
        answer["ok"] = false;
        answer["error"] = "not a JSON object";
      }
      const std::string text = CompactLine(answer);
      keep = write(client, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      line.clear();
    }
    if (!keep) {
      close(client);
      client = -1;
    }
  }
  if (client >= 0) close(client);
}

}  // namespace nexalis::testbed
