// The program's entry: single instance, windowing application, main window, message loop.
#pragma once

namespace qp {
int RunApplication(int argc, char *argv[]);
}
