// Drawing helpers of the view-model documents.
#include "ui/doc_draw.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "ui/ui_host.h"

namespace vd::ui {

namespace {

// The length of the UTF-8 sequence at b (1 for a stray byte), never past e.
int utf8_length(const char* b, const char* e) {
  // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the test for ASCII.
  const unsigned char c = static_cast<unsigned char>(*b);
  // The lead byte's high bits give the length: 0xC2 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
  const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end is shortened to what is left. With b before e the result is at
  // least 1, so the loops below always advance.
  return n <= e - b ? n : int(e - b);
}

}  // namespace

void doc_window_begin(const char* title) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // Begin reads both style values, so they are pushed before it and can be popped straight after.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The title stays out of ImGui's label syntax: "###" keeps only the id part.
  ImGui::Begin(title, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(2);
}

void doc_window_end() { ImGui::End(); }

ImDrawList* doc_draw_list() { return ImGui::GetWindowDrawList(); }

ImFont* doc_font(bool bold) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const char* want = bold ? "LatoLatin-Bold.ttf" : "LatoLatin-Regular.ttf";
  // The name must match exactly; a font loaded under another name is passed over.
  for (ImFont* f : atlas->Fonts)
    if (f->ConfigData && std::strcmp(f->ConfigData->Name, want) == 0) return f;
  return atlas->Fonts.empty() ? ImGui::GetFont() : atlas->Fonts[0];
}

float doc_dp() { return ui_frame_density(); }

void doc_box(ImDrawList* list, const DocBox& box, DocColour fill, DocColour border, float border_width, float radius) {
  const ImVec2 lo(box.left, box.top), hi(box.left + box.width, box.top + box.height);
  // The radius is capped at half the shorter side: a 100 x 20 box asked for 16 gets 10.
  const float r = std::min(radius, std::min(box.width, box.height) * 0.5f);
  if (fill.a > 0) list->AddRectFilled(lo, hi, fill.u32(), r);
  if (border_width > 0 && border.a > 0) {
    const float h = border_width * 0.5f;  // the border lies inside the box
    // The stroke straddles its path, so the path moves in by half the width and the radius shrinks
    // alike: width 2 and radius 10 give an inset of 1 and radius 9.
    list->AddRect(ImVec2(lo.x + h, lo.y + h), ImVec2(hi.x - h, hi.y - h), border.u32(), r > h ? r - h : 0, 0,
                  border_width);
  }
}

ImVec2 doc_text_size(ImFont* font, float size, std::string_view text, float letter_spacing) {
  if (text.empty()) return ImVec2(0, size);
  const char* b = text.data();
  const char* e = b + text.size();
  if (letter_spacing == 0) return font->CalcTextSizeA(size, FLT_MAX, 0, b, e);
  float w = 0;
  while (b < e) {
    const int n = utf8_length(b, e);
    w += font->CalcTextSizeA(size, FLT_MAX, 0, b, b + n).x + letter_spacing;
    b += n;
  }
  // The gap after the last glyph is taken off: three glyphs of 10 with spacing 2 sum to 36 and
  // measure 34.
  return ImVec2(w - letter_spacing, size);
}

void doc_text(ImDrawList* list, ImFont* font, float size, ImVec2 at, DocColour colour, std::string_view text,
              float letter_spacing) {
  if (text.empty()) return;
  const char* b = text.data();
  const char* e = b + text.size();
  if (letter_spacing == 0) {
    list->AddText(font, size, at, colour.u32(), b, e);
    return;
  }
  while (b < e) {
    const int n = utf8_length(b, e);
    list->AddText(font, size, at, colour.u32(), b, b + n);
    // The same advance as in doc_text_size; if the two differ, centred text drifts off centre.
    at.x += font->CalcTextSizeA(size, FLT_MAX, 0, b, b + n).x + letter_spacing;
    b += n;
  }
}

// Text larger than the box is not clipped and overhangs equally: 140 wide in a box of 100 starts
// 20 left of it.
void doc_text_centred(ImDrawList* list, ImFont* font, float size, const DocBox& box, DocColour colour,
                      std::string_view text, float letter_spacing) {
  const ImVec2 s = doc_text_size(font, size, text, letter_spacing);
  doc_text(list, font, size,
           ImVec2(box.left + (box.width - s.x) * 0.5f, box.top + (box.height - s.y) * 0.5f), colour, text,
           letter_spacing);
}

}  // namespace vd::ui
