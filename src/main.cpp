// Program entry: single instance, then the main window runs the start-up.
#include "ui/Application.h"

int main(int argc, char *argv[])
{
    return qp::RunApplication(argc, argv);
}
