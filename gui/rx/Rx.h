// The whole signals library.
#pragma once

#include "gui/rx/Clock.h"
#include "gui/rx/Disposable.h"
#include "gui/rx/Error.h"
#include "gui/rx/MainQueue.h"
#include "gui/rx/Property.h"
#include "gui/rx/Signal.h"
#include "gui/rx/Subscriber.h"
