/*
 * Hands over the command line, then enters the application's main function.
 */
#include "app/run.h"

int main(int argc, char** argv) {
    wl::set_arguments(argc, argv);
    wl::app_main();
}
