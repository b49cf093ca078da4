// TextTable: the renderer behind the box and table output modes. It lays out
// a header row and data rows in a grid drawn with one of two 19-character
// sets, one space on each side of every cell's content, content aligned
// left. A cell text holding line feeds spans several lines of its row; a
// column fixed to a width wraps its content at that width; with a width
// limit (the terminal's) columns that do not fit are narrowed and wrapped at
// spaces where possible, else at character boundaries. Widths are terminal
// columns: wide East Asian characters count two, combining marks none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roz::cli {

// The 19 drawing characters in component order: left and right border, top
// and bottom border, header separator (left end, line, column boundary,
// right end), vertical line between cells, row separator (line, column
// boundary, left end, right end), top and bottom border at a column
// boundary, and the four corners top-left, top-right, bottom-left,
// bottom-right.
inline constexpr std::string_view kBoxChars = "││──╞═╪╡┆╌┼├┤┬┴┌┐└┘";
inline constexpr std::string_view kTableChars = "||--+==+|-+||++++++";

struct TextTable {
  std::optional<std::vector<std::string>> header;
  std::vector<std::vector<std::string>> rows;
  // Characters shown in column i, besides the space on each side of them;
  // 0 or absent: natural.
  std::vector<std::uint16_t> fixed_widths;
};

// The table as lines joined by line feeds, without a final one. `chars` is
// one of the sets above; `max_width` the terminal's width, if any.
std::string render_table(const TextTable& table, std::string_view chars, std::optional<std::size_t> max_width);

// Terminal columns that a UTF-8 text occupies on one line.
std::size_t display_width(std::string_view utf8);

}  // namespace roz::cli
