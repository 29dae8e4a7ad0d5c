/*
 * Starts the GUI test run and returns the status RunGuiTests gives.
 */
#include "support/test_application.h"

int main(int argc, char** argv) {
    return TessavinBundle::Testing::RunGuiTests(argc, argv);
}
