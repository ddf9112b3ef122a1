// The hidden window through which a windowless gateway process is asked to stop: the interrupt
// side creates it, the process side finds it in another process by this class name.
#pragma once

#ifdef _WIN32
namespace platform {

inline constexpr wchar_t kStopWindowClass[] = L"LarkspanGatewayStopWindow";

}  // namespace platform
#endif
