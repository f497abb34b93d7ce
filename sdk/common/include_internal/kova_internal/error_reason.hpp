// Why a call of the calling thread failed, in words beyond its code (priv_kova_last_error_reason).
#pragma once

#include <kova_internal/export.hpp>

namespace kova::sdk {

KOVA_SDK_INTERNAL void clear_error_reason() noexcept;
// printf-style; a longer text is cut.
KOVA_SDK_INTERNAL void set_error_reason(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

} // namespace kova::sdk
