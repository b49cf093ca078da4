#include "cli/text_table.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace roz::cli {
namespace {

// One code point of `text` at `at`: its byte length and its width.
struct Glyph {
  std::size_t bytes;
  std::size_t width;
};

Glyph glyph_at(std::string_view text, std::size_t at) {
  std::int32_t i = static_cast<std::int32_t>(at);
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
  const std::size_t bytes = static_cast<std::size_t>(i) - at;
  if (c < 0) return {bytes, 1};  // an invalid byte shows as one replacement mark
  const auto category = static_cast<UCharCategory>(u_charType(c));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || c == 0x200B) return {bytes, 0};
  const auto east_asian = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  return {bytes, east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2u : 1u};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Cuts one line into pieces of at most `width` columns: at the last space
// that fits when there is one, otherwise at a character boundary.
void wrap_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  while (display_width(line) > width) {
    std::size_t used = 0;
    std::size_t at = 0;
    std::size_t last_space = std::string_view::npos;
    while (at < line.size()) {
      const Glyph g = glyph_at(line, at);
      if (used + g.width > width) break;
      if (line[at] == ' ') last_space = at;
      used += g.width;
      at += g.bytes;
    }
    if (at == 0) at = glyph_at(line, 0).bytes;  // a glyph wider than the column still moves on
    if (last_space != std::string_view::npos && last_space > 0) {
      out.emplace_back(line.substr(0, last_space));
      line.remove_prefix(last_space + 1);
    } else {
      out.emplace_back(line.substr(0, at));
      line.remove_prefix(at);
    }
  }
  out.emplace_back(line);
}

std::vector<std::string> cell_lines(std::string_view text, std::optional<std::size_t> wrap_at) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) {
    if (wrap_at) {
      wrap_line(line, *wrap_at, lines);
    } else {
      lines.emplace_back(line);
    }
  }
  return lines;
}

std::array<std::string_view, 19> drawing_set(std::string_view chars) {
  std::array<std::string_view, 19> set{};
  std::size_t at = 0;
  for (auto& c : set) {
    const std::size_t n = at < chars.size() ? glyph_at(chars, at).bytes : 0;
    c = chars.substr(std::min(at, chars.size()), n);
    at += n;
  }
  return set;
}

void repeat(std::string& out, std::string_view piece, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) out += piece;
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const Glyph g = glyph_at(utf8, at);
    width += g.width;
    at += g.bytes;
  }
  return width;
}

std::string render_table(const TextTable& table, std::string_view chars, std::optional<std::size_t> max_width) {
  const auto set = drawing_set(chars);
  std::size_t columns = table.header ? table.header->size() : 0;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  if (columns == 0) return {};

  const auto text_at = [](const std::vector<std::string>& row, std::size_t i) -> std::string_view {
    return i < row.size() ? std::string_view(row[i]) : std::string_view();
  };
  // Natural content widths, then fixed ones, then the terminal's limit.
  std::vector<std::size_t> width(columns, 1);
  std::vector<bool> fixed(columns, false);
  const auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < columns; ++i) {
      for (std::string_view line : split_lines(text_at(row, i))) width[i] = std::max(width[i], display_width(line));
    }
  };
  if (table.header) measure(*table.header);
  for (const auto& row : table.rows) measure(row);
  for (std::size_t i = 0; i < columns && i < table.fixed_widths.size(); ++i) {
    if (table.fixed_widths[i] == 0) continue;
    width[i] = table.fixed_widths[i];
    fixed[i] = true;
  }
  std::vector<bool> wrapped = fixed;
  if (max_width) {
    std::size_t total = columns + 1;
    for (std::size_t i = 0; i < columns; ++i) total += width[i] + 2;
    if (total > *max_width) {
      // Columns narrower than a fair share of what is left keep their width;
      // the others share the rest evenly.
      std::size_t left = *max_width > columns + 1 ? *max_width - columns - 1 : 0;
      std::vector<std::size_t> open;
      for (std::size_t i = 0; i < columns; ++i) {
        if (fixed[i]) {
          left = left > width[i] + 2 ? left - width[i] - 2 : 0;
        } else {
          open.push_back(i);
        }
      }
      bool settled = false;
      while (!settled && !open.empty()) {
        settled = true;
        const std::size_t share = left / open.size();
        for (auto it = open.begin(); it != open.end(); ++it) {
          if (width[*it] + 2 <= share) {
            left -= width[*it] + 2;
            open.erase(it);
            settled = false;
            break;
          }
        }
      }
      for (std::size_t k = 0; k < open.size(); ++k) {
        const std::size_t share = left / open.size() + (k < left % open.size() ? 1 : 0);
        width[open[k]] = std::max<std::size_t>(1, share > 2 ? share - 2 : 1);
        wrapped[open[k]] = true;
      }
    }
  }

  std::string out;
  const auto border = [&](std::string_view left, std::string_view line, std::string_view cross, std::string_view right) {
    out += left;
    for (std::size_t i = 0; i < columns; ++i) {
      if (i > 0) out += cross;
      repeat(out, line, width[i] + 2);
    }
    out += right;
  };
  const auto row_lines = [&](const std::vector<std::string>& row) {
    std::vector<std::vector<std::string>> cells(columns);
    std::size_t height = 1;
    for (std::size_t i = 0; i < columns; ++i) {
      cells[i] = cell_lines(text_at(row, i), wrapped[i] ? std::optional<std::size_t>(width[i]) : std::nullopt);
      height = std::max(height, cells[i].size());
    }
    for (std::size_t l = 0; l < height; ++l) {
      out += '\n';
      out += set[0];
      for (std::size_t i = 0; i < columns; ++i) {
        if (i > 0) out += set[8];
        const std::string_view text = l < cells[i].size() ? std::string_view(cells[i][l]) : std::string_view();
        out += ' ';
        out += text;
        const std::size_t used = display_width(text);
        repeat(out, " ", used < width[i] ? width[i] - used : 0);
        out += ' ';
      }
      out += set[1];
    }
  };

  border(set[15], set[2], set[13], set[16]);
  if (table.header) {
    row_lines(*table.header);
    out += '\n';
    border(set[4], set[5], set[6], set[7]);
  }
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) {
      out += '\n';
      border(set[11], set[9], set[10], set[12]);
    }
    row_lines(table.rows[r]);
  }
  out += '\n';
  border(set[17], set[3], set[14], set[18]);
  return out;
}

}  // namespace roz::cli
