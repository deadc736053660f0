// NumberStyle from the process's locale through ICU, which carries its own
// locale data: no system locale needs to be installed.
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/numfmt.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "plugins/number.h"

namespace tarvell::plugins {

namespace {

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

NumberStyle NumberStyle::for_locale(std::string_view raw) {
  std::string name(raw.substr(0, raw.find_first_of(".@")));
  // "C" and "POSIX" mean no region is set, not a region that writes numbers ungrouped.
  if (name.empty() || name == "C" || name == "POSIX") return {};
  icu::Locale locale(name.c_str());
  if (locale.isBogus()) return {};

  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return {};
  // ICU answers an unknown name with the data of its default locale (or the
  // root); only data of the name's own language counts as knowing it.
  icu::Locale actual = symbols.getLocale(ULOC_ACTUAL_LOCALE, status);
  if (U_FAILURE(status) || std::string_view(actual.getLanguage()) != locale.getLanguage()) return {};
  NumberStyle style;
  style.decimal_separator = utf8(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
  if (style.decimal_separator.empty()) return {};
  style.group_separator = utf8(symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));

  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> legacy(icu::NumberFormat::createInstance(locale, UNUM_DECIMAL, status));
  style.group_size = 3;
  style.secondary_group_size = 3;
  if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(legacy.get()); U_SUCCESS(status) && decimal) {
    int primary = decimal->getGroupingSize();
    int secondary = decimal->getSecondaryGroupingSize();
    style.group_size = primary >= 0 ? static_cast<std::size_t>(primary) : 3;
    style.secondary_group_size = secondary > 0 ? static_cast<std::size_t>(secondary) : style.group_size;
  }

  // Only the modern formatter applies the locale's minimum grouping digits
  // (es_ES writes "1234"); the legacy one groups every four-digit number.
  status = U_ZERO_ERROR;
  icu::UnicodeString sample = icu::number::NumberFormatter::withLocale(locale)
                                  .grouping(UNUM_GROUPING_AUTO)
                                  .formatDouble(1234.0, status)
                                  .toString(status);
  const bool ungrouped = U_SUCCESS(status) && !style.group_separator.empty() &&
                         utf8(sample).find(style.group_separator) == std::string::npos;
  style.min_grouping_digits = ungrouped ? style.group_size + 1 : style.group_size;
  return style;
}

NumberStyle NumberStyle::system() {
  // POSIX order for the numeric category.
  for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return for_locale(value);
  }
  return {};
}

}  // namespace tarvell::plugins
