#pragma once

// The application object: start-up, then the main window run modally for the whole life of the
// program. Run returns the process's exit code.
class CTolvaneApp {
public:
    int Run(int argc, char** argv);
};
