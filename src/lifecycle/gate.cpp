/*
 * Scores a text for how much it looks worth keeping by adding up fixed weights for surface
 * signals. Each word list counts once however many of its words appear, since containsAny stops at
 * the first hit. Matching is on raw bytes, with no word boundaries.
 */
#include "lifecycle/lifecycle.h"

namespace mnemora {

namespace {

const char* const kActionVerbs[] = {"改", "做", "修", "装", "启", "停", "写", "加", "删",
                                    "换", "设", "配", "跑", "测", "搬", "迁", "导"};
const char* const kQuestionMarkers[] = {"?", "吗", "怎么", "多少", "？"};
const char* const kConstraints[] = {"不能", "没有", "只有", "已经", "不再", "卸载", "回退", "删除", "免", "仅", "只"};
const char* const kTechNouns[] = {"模型", "显存", "概率", "机器人", "服务", "引擎", "插件", "配置", "进程", "库"};
const char* const kFillers[] = {"你好", "谢谢", "再见", "在吗", "嗯", "哦", "哈哈", "好的"};

template <size_t N>
bool containsAny(const std::string& text, const char* const (&words)[N]) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool hasAdjacentLetters(const std::string& text) {
  for (size_t i = 1; i < text.size(); ++i)
    if (isAsciiLetter(text[i - 1]) && isAsciiLetter(text[i])) return true;
  return false;
}

}  // namespace

// Two signals reach kGateAccept: "配置" scores 0.5 as a verb (配) and 0.5 as a noun, so 1.0. A filler
// cancels two signals.
float gateScore(const std::string& text) {
  float s = containsAny(text, kActionVerbs) ? 0.5f : 0.0f;
  if (text.find_first_of("0123456789") != std::string::npos) s += 0.5f;
  if (text.find('\\') != std::string::npos || text.find('/') != std::string::npos) s += 0.5f;
  if (containsAny(text, kQuestionMarkers)) s += 0.5f;
  if (containsAny(text, kConstraints)) s += 0.5f;
  if (containsAny(text, kTechNouns)) s += 0.5f;
  if (hasAdjacentLetters(text)) s += 0.5f;
  if (containsAny(text, kFillers)) s -= 1.0f;
  // Size is in bytes, so one three-byte UTF-8 character counts as short.
  if (text.size() < 4) s -= 0.5f;
  return s;
}

}  // namespace mnemora
