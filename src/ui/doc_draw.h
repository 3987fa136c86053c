// Drawing helpers of the overlay's view-model documents: a full-target window per document
// that takes no input, boxes with a border and rounded corners, and outside text drawn as
// written (never through a format string) in the regular or bold face at a size in pixels.
#pragma once

#include <imgui.h>

#include <string_view>

#include "ui/documents.h"

namespace vd::ui {

struct DocColour {
  int r, g, b;
  float a;  // 0..1
  ImU32 u32() const { return IM_COL32(r, g, b, int(a * 255.0f + 0.5f)); }
};

// Opens the document's window over the whole target (no input, no background, no focus);
// end with doc_window_end.
void doc_window_begin(const char* title);
void doc_window_end();
ImDrawList* doc_draw_list();

// The face of the overlay's fonts: LatoLatin-Bold or -Regular when loaded, else the first.
ImFont* doc_font(bool bold);
// One dp in target pixels: the overlay's density this frame.
float doc_dp();

void doc_box(ImDrawList* list, const DocBox& box, DocColour fill, DocColour border, float border_width,
             float radius);
ImVec2 doc_text_size(ImFont* font, float size, std::string_view text, float letter_spacing = 0);
// Text with its top-left at `at`, each glyph followed by letter_spacing pixels.
void doc_text(ImDrawList* list, ImFont* font, float size, ImVec2 at, DocColour colour, std::string_view text,
              float letter_spacing = 0);
// Text centred in a box.
void doc_text_centred(ImDrawList* list, ImFont* font, float size, const DocBox& box, DocColour colour,
                      std::string_view text, float letter_spacing = 0);

}  // namespace vd::ui
