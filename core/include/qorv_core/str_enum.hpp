// String enumerations: members that are their text. A member compares equal to its text and to any
// member of another string enumeration with the same text, hashes like its text, orders by it, and
// prints and serialises as it.
//
//   QORV_STR_ENUM(MessageRole, (SYSTEM, "system"), (USER, "user"), (ASSISTANT, "assistant"));
//
//   MessageRole r = MessageRole::USER;          // a constexpr constant of type MessageRole
//   r == "user";                                // true
//   MessageRole::from_string("user");           // MessageRole::USER; throws ValueError otherwise
//   MessageRole::members();                     // declaration order
//   r.repr();                                   // <MessageRole.USER: 'user'>
//
// The macro may be used in any namespace and takes up to 256 members.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace qorv_core {

// Common base of every string enumeration member; comparisons act on the text alone.
class StrEnumBase {
 public:
  constexpr std::string_view value() const noexcept { return value_; }
  constexpr std::string_view name() const noexcept { return name_; }
  constexpr std::string_view enum_name() const noexcept { return enum_name_; }
  constexpr operator std::string_view() const noexcept { return value_; }
  std::string str() const { return std::string(value_); }
  // <Enum.MEMBER: 'value'>
  std::string repr() const;

  friend constexpr bool operator==(const StrEnumBase& a, const StrEnumBase& b) noexcept {
    return a.value_ == b.value_;
  }
  friend constexpr bool operator==(const StrEnumBase& a, std::string_view b) noexcept { return a.value_ == b; }
  friend constexpr std::strong_ordering operator<=>(const StrEnumBase& a, const StrEnumBase& b) noexcept {
    return a.value_ <=> b.value_;
  }
  friend constexpr std::strong_ordering operator<=>(const StrEnumBase& a, std::string_view b) noexcept {
    return a.value_ <=> b;
  }
  friend std::ostream& operator<<(std::ostream& os, const StrEnumBase& member);

 protected:
  constexpr StrEnumBase(std::string_view enum_name, std::string_view name, std::string_view value) noexcept
      : enum_name_(enum_name), name_(name), value_(value) {}

 private:
  std::string_view enum_name_;
  std::string_view name_;
  std::string_view value_;
};

template <class T>
concept StrEnumType = std::derived_from<T, StrEnumBase> && requires {
  { T::members() } -> std::convertible_to<std::span<const T>>;
};

namespace detail {
// Throws ValueError: "'text' is not a valid Name; allowed values: 'a', 'b'".
[[noreturn]] void throw_invalid_str_enum(std::string_view enum_name, std::string_view text,
                                         const std::vector<std::string_view>& allowed);
}  // namespace detail

// CRTP part: lookups over the members of enumeration D.
template <class D>
class StrEnum : public StrEnumBase {
 public:
  // Declaration order. A member of the base so that an enumeration no code lists costs nothing
  // to compile.
  static constexpr std::span<const D> members() noexcept { return D::kMembers_; }

  static constexpr std::optional<D> try_from_string(std::string_view text) noexcept {
    for (const D& m : D::members())
      if (m.value() == text) return m;
    return std::nullopt;
  }

  static constexpr bool contains(std::string_view text) noexcept { return try_from_string(text).has_value(); }

  // Exact, case-sensitive; throws qorv_core::ValueError naming the allowed values.
  static D from_string(std::string_view text) {
    if (auto m = try_from_string(text)) return *m;
    std::vector<std::string_view> allowed;
    for (const D& m : D::members()) allowed.push_back(m.value());
    detail::throw_invalid_str_enum(D::kEnumName, text, allowed);
  }

  friend void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const D& member) {
    jv = member.value();
  }
  friend D tag_invoke(const boost::json::value_to_tag<D>&, const boost::json::value& jv) {
    return from_string(jv.as_string());
  }

 protected:
  constexpr StrEnum(std::string_view name, std::string_view value) noexcept
      : StrEnumBase(D::kEnumName, name, value) {}
};

// Hash of a member or a plain text, by text; with std::equal_to<> it gives unordered containers
// whose keys are looked up by member or by text alike.
struct StrEnumHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class K, class V>
using StrEnumUnorderedMap = std::unordered_map<K, V, StrEnumHash, std::equal_to<>>;

}  // namespace qorv_core

// Members hash like their text.
template <class T>
  requires std::derived_from<T, qorv_core::StrEnumBase>
struct std::hash<T> {
  std::size_t operator()(const T& member) const noexcept {
    return std::hash<std::string_view>{}(member.value());
  }
};

template <class T, class Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<qorv_core::StrEnumBase, T>>>
    : fmt::formatter<fmt::basic_string_view<Char>, Char> {
  template <class FormatContext>
  auto format(const T& member, FormatContext& ctx) const {
    const std::string_view v = member.value();
    return fmt::formatter<fmt::basic_string_view<Char>, Char>::format(fmt::basic_string_view<Char>(v.data(), v.size()),
                                                                     ctx);
  }
};

// Preprocessor iteration over the (MEMBER, "text") pairs.
#define QORV_SE_PARENS ()
#define QORV_SE_EXPAND(...) QORV_SE_EXPAND4(QORV_SE_EXPAND4(QORV_SE_EXPAND4(QORV_SE_EXPAND4(__VA_ARGS__))))
#define QORV_SE_EXPAND4(...) QORV_SE_EXPAND3(QORV_SE_EXPAND3(QORV_SE_EXPAND3(QORV_SE_EXPAND3(__VA_ARGS__))))
#define QORV_SE_EXPAND3(...) QORV_SE_EXPAND2(QORV_SE_EXPAND2(QORV_SE_EXPAND2(QORV_SE_EXPAND2(__VA_ARGS__))))
#define QORV_SE_EXPAND2(...) QORV_SE_EXPAND1(QORV_SE_EXPAND1(QORV_SE_EXPAND1(QORV_SE_EXPAND1(__VA_ARGS__))))
#define QORV_SE_EXPAND1(...) __VA_ARGS__
#define QORV_SE_FOR_EACH(macro, ctx, ...) \
  __VA_OPT__(QORV_SE_EXPAND(QORV_SE_FOR_EACH_HELPER(macro, ctx, __VA_ARGS__)))
#define QORV_SE_FOR_EACH_HELPER(macro, ctx, first, ...) \
  macro(ctx, first) __VA_OPT__(QORV_SE_FOR_EACH_AGAIN QORV_SE_PARENS(macro, ctx, __VA_ARGS__))
#define QORV_SE_FOR_EACH_AGAIN() QORV_SE_FOR_EACH_HELPER
#define QORV_SE_STRIP(...) __VA_ARGS__
#define QORV_SE_CALL(f, ...) f(__VA_ARGS__)
#define QORV_SE_FIRST(a, ...) a

#define QORV_SE_DECLARE_I(Name, member, text) static const Name member;
#define QORV_SE_DECLARE(Name, pair) QORV_SE_CALL(QORV_SE_DECLARE_I, Name, QORV_SE_STRIP pair)
#define QORV_SE_DEFINE_I(Name, member, text) inline constexpr Name Name::member{#member, text};
#define QORV_SE_DEFINE(Name, pair) QORV_SE_CALL(QORV_SE_DEFINE_I, Name, QORV_SE_STRIP pair)
#define QORV_SE_LIST_I(Name, member, text) Name::member,
#define QORV_SE_LIST(Name, pair) QORV_SE_CALL(QORV_SE_LIST_I, Name, QORV_SE_STRIP pair)
#define QORV_SE_COUNT(Name, pair) +1

// Declares string enumeration Name with constants Name::MEMBER of type Name, in declaration order.
#define QORV_STR_ENUM(Name, ...)                                                                     \
  class Name : public ::qorv_core::StrEnum<Name> {                                                   \
   public:                                                                                           \
    static constexpr std::string_view kEnumName{#Name};                                              \
    static constexpr std::size_t kSize = 0 QORV_SE_FOR_EACH(QORV_SE_COUNT, Name, __VA_ARGS__);       \
    QORV_SE_FOR_EACH(QORV_SE_DECLARE, Name, __VA_ARGS__)                                             \
                                                                                                     \
   private:                                                                                          \
    friend class ::qorv_core::StrEnum<Name>;                                                         \
    using ::qorv_core::StrEnum<Name>::StrEnum;                                                       \
    static const std::array<Name, kSize> kMembers_;                                                  \
  };                                                                                                 \
  QORV_SE_FOR_EACH(QORV_SE_DEFINE, Name, __VA_ARGS__)                                                \
  inline constexpr std::array<Name, Name::kSize> Name::kMembers_ {                                   \
    { QORV_SE_FOR_EACH(QORV_SE_LIST, Name, __VA_ARGS__) }                                            \
  }
