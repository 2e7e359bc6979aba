/*
 * Runs the application object and returns its result as the exit status.
 */
#include "client/shell/TolvaneApp.h"

int main(int argc, char** argv) {
    CTolvaneApp app;
    return app.Run(argc, argv);
}
