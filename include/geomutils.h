// The 2-D geometry library (namespace GeomUtils).
#pragma once

#include "mrcore.h"

#include "geomangle.h"
#include "geomcircles.h"
#include "geomlines.h"
#include "geommapping.h"
#include "geommisc.h"
#include "geompolygon.h"
#include "geomscores.h"
#include "geomshape.h"
#include "geomtransform.h"
#include "rotcaliper.h"
#include "transsolver.h"
