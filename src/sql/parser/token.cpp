#include "sql/parser/token.h"

namespace roz::sql::parser {

std::string_view symbol_text(Sym sym) {
  switch (sym) {
    case Sym::None: return "";
    case Sym::Comma: return ",";
    case Sym::Semicolon: return ";";
    case Sym::LParen: return "(";
    case Sym::RParen: return ")";
    case Sym::LBracket: return "[";
    case Sym::RBracket: return "]";
    case Sym::Period: return ".";
    case Sym::Colon: return ":";
    case Sym::DoubleColon: return "::";
    case Sym::Assign: return ":=";
    case Sym::Arrow: return "=>";
    case Sym::Plus: return "+";
    case Sym::Minus: return "-";
    case Sym::Star: return "*";
    case Sym::Slash: return "/";
    case Sym::DoubleSlash: return "//";
    case Sym::Percent: return "%";
    case Sym::Caret: return "^";
    case Sym::Eq: return "=";
    case Sym::DoubleEq: return "==";
    case Sym::NotEq: return "<>";
    case Sym::BangEq: return "!=";
    case Sym::Lt: return "<";
    case Sym::Gt: return ">";
    case Sym::LtEq: return "<=";
    case Sym::GtEq: return ">=";
    case Sym::Spaceship: return "<=>";
    case Sym::Concat: return "||";
    case Sym::Pipe: return "|";
    case Sym::Amp: return "&";
    case Sym::Hash: return "#";
    case Sym::Tilde: return "~";
    case Sym::Bang: return "!";
    case Sym::DoubleBang: return "!!";
    case Sym::At: return "@";
    case Sym::ShiftLeft: return "<<";
    case Sym::ShiftRight: return ">>";
    case Sym::Overlap: return "&&";
    case Sym::JsonArrow: return "->";
    case Sym::JsonLongArrow: return "->>";
    case Sym::HashArrow: return "#>";
    case Sym::HashLongArrow: return "#>>";
    case Sym::HashMinus: return "#-";
    case Sym::AtArrow: return "@>";
    case Sym::ArrowAt: return "<@";
    case Sym::AtQuestion: return "@?";
    case Sym::AtAt: return "@@";
    case Sym::Question: return "?";
    case Sym::QuestionPipe: return "?|";
    case Sym::QuestionAmp: return "?&";
    case Sym::TildeStar: return "~*";
    case Sym::BangTilde: return "!~";
    case Sym::BangTildeStar: return "!~*";
    case Sym::DoubleTilde: return "~~";
    case Sym::DoubleTildeStar: return "~~*";
    case Sym::BangDoubleTilde: return "!~~";
    case Sym::BangDoubleTildeStar: return "!~~*";
    case Sym::CaretAt: return "^@";
    case Sym::SquareRoot: return "|/";
    case Sym::CubeRoot: return "||/";
    case Sym::Distance: return "<->";
    case Sym::DoubleHash: return "##";
    case Sym::AmpLt: return "&<";
    case Sym::AmpGt: return "&>";
    case Sym::ShiftLeftPipe: return "<<|";
    case Sym::PipeShiftRight: return "|>>";
    case Sym::AmpLtPipe: return "&<|";
    case Sym::PipeAmpGt: return "|&>";
    case Sym::LtCaret: return "<^";
    case Sym::GtCaret: return ">^";
    case Sym::QuestionHash: return "?#";
    case Sym::QuestionMinus: return "?-";
    case Sym::QuestionMinusPipe: return "?-|";
    case Sym::QuestionDoublePipe: return "?||";
    case Sym::TildeEq: return "~=";
    case Sym::AtMinusAt: return "@-@";
    case Sym::ShiftLeftEq: return "<<=";
    case Sym::ShiftRightEq: return ">>=";
    case Sym::PipeGt: return "|>";
  }
  return "";
}

namespace {

bool same_token(const Token& a, const Token& b) {
  return a.kind == b.kind && a.sym == b.sym && a.text == b.text && a.quote == b.quote &&
         a.string_kind == b.string_kind && a.tag == b.tag;
}

}  // namespace

bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_token(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace roz::sql::parser
