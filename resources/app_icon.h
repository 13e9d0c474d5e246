// The program icon: one image of 16 x 16 and one of 32 x 32 pixels, 32 bits a pixel, compiled into
// the shell from resources/quillvex.qrc. User-interface thread only.
#pragma once

constexpr int IDI_APP = 114;

constexpr const char* APP_ICON_16_PATH = ":/icons/app_16.png";
constexpr const char* APP_ICON_32_PATH = ":/icons/app_32.png";
