// In-process serve operations against a scratch root with the tiny fixture
// model laid out the way serve mode finds it.
#pragma once

#include <gtest/gtest.h>

#include "serve/serve.h"
#include "support/support.h"

namespace mnemora {

using nlohmann::json;

class ServeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = makeServeContext(box.root(), box.indexPath(), 1);
    ctx.programDir = box.binDir();
    ctx.modelsDir = box.binDir() + "/../models";
  }

  // Sends one request through the loop and returns the parsed reply; the
  // progress lines of the passes are kept in `printed`.
  json call(const json& request) {
    std::string reply;
    bool stop = false;
    testing::internal::CaptureStdout();
    answerLine(ctx, loop, request.dump(), reply, stop);
    printed = testing::internal::GetCapturedStdout();
    return json::parse(reply);
  }
  json write(const std::string& id, const std::string& domain, const std::string& text) {
    return call({{"op", "write"}, {"id", id}, {"domain", domain}, {"text", text}});
  }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> v;
    for (const json& m : list) v.push_back(m["id"]);
    return v;
  }
  size_t edgesOf(const std::string& id) {
    std::vector<Edge> edges;
    loadEdges(box.indexPath(), edges);
    size_t n = 0;
    for (const Edge& e : edges) n += e.a == id || e.b == id;
    return n;
  }

  test::ServeSandbox box{false};
  ServeContext ctx;
  ServeLoop loop;
  std::string printed;
};

}  // namespace mnemora
