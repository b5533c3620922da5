# Mistakes that the stubs must catch: mypy must report an error on exactly
# the lines marked "# error".
import numpy

import morvane
import tarvex

x = numpy.zeros(8)
est = tarvex.Tarvex(1, 1000)
tarvex.Tarvex("1", 1000)  # error
tarvex.Tarvex(1, 1000, windw="hann")  # error
tarvex.Tarvex(1)  # error
est.cross(x)  # error
est.cross(1, 2)  # error
morvane.Tarvex(1, 1000).cross([1.0], [2.0])  # error
name: str = est.NFT  # error
XX, YY, XY = est.cross(x, x)
array: numpy.ndarray = XX  # error
real: float = XY[0]  # error
text: str = XX[0]  # error
XX[0] = "1.5"  # error
XX.shape = (3,)  # error
_ = est.missing  # error
a, b, c = morvane.Tarvex(1, 1000).cross(x, x)
view: tarvex.MemoryView[float] = a  # error
