#include "client/guide/GuideHost.h"

GuideHost::GuideHost() = default;
GuideHost::~GuideHost() = default;
