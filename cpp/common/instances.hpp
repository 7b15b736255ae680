// Instances made without their constructor. `LinearExpression.__new__(LinearExpression)` (and
// copy's and pickle's own use of __new__) gives an object of a bound class whose C++ state was
// never built. Every use of one (as self, as an operand on either side, as an argument of a
// model's call) raises one TypeError naming its class, instead of nanobind's refusal (a warning
// on stderr, then "incompatible function arguments" or std::bad_cast) or a read of memory that
// holds nothing.
//
// A class opts in with ZK_CHECKED_INSTANCES(T) beside its definition (in its own namespace,
// anonymous ones included); its bound subclasses are checked too. Its instances then reach C++
// through a caster that looks at the state before nanobind's own does: `T &`, `T *` parameters,
// `self` and nb::cast<T &> all refuse an instance that is not ready, except where nanobind
// builds one (__init__, __setstate__). Code that takes a handle and reads the state itself goes
// through `ready<T>` (or `ready_or_null<T>` in a type slot). nanobind's pointer_and_handle<T>
// cannot carry the refusal out of its caster (the argument would only be "incompatible"): take
// `T &` and nb::find the handle instead.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>

namespace zk {

namespace nb = nanobind;

// The message, with the name of the instance's own class (a program's subclass included).
inline void set_not_initialised(PyObject *obj) {
    PyErr_Format(PyExc_TypeError, "%s object is not initialised", _PyType_Name(Py_TYPE(obj)));
}

[[noreturn]] inline void raise_not_initialised(nb::handle obj) {
    set_not_initialised(obj.ptr());
    throw nb::python_error();
}

// The state of an instance of the bound class T (or of a subclass), refused when not ready.
template <typename T>
T &ready(nb::handle obj) {
    if (!nb::inst_ready(obj)) raise_not_initialised(obj);
    return *nb::inst_ptr<T>(obj);
}

// The same for type slots: null with the TypeError set.
template <typename T>
T *ready_or_null(PyObject *obj) {
    if (nb::inst_ready(obj)) return nb::inst_ptr<T>(obj);
    set_not_initialised(obj);
    return nullptr;
}

// Whether `obj` is an instance of the bound class `type` (or of a subclass) that is not ready.
// An exact match costs one comparison and one read of the state, the common case of an operand.
inline bool not_ready_instance(PyObject *obj, PyTypeObject *type) {
    return type && PyObject_TypeCheck(obj, type) && !nb::inst_ready(obj);
}

namespace detail {

template <typename T, typename = void>
struct checks_instances : std::false_type {};
// The opt-in is a declaration found by argument-dependent look-up, which also finds it for a
// derived class and works for classes of anonymous namespaces.
template <typename T>
struct checks_instances<
    T, std::void_t<decltype(zk_checked_instances(static_cast<const T *>(nullptr)))>>
    : std::true_type {};

template <typename T>
struct ready_caster : nb::detail::type_caster_base<T> {
    using Base = nb::detail::type_caster_base<T>;
    PyObject *not_ready_ = nullptr;

    static PyTypeObject *bound_type() {
        static PyTypeObject *type = nullptr;
        if (!type) type = reinterpret_cast<PyTypeObject *>(nb::type<T>().ptr());
        return type;
    }

    bool from_python(nb::handle src, uint32_t flags, nb::detail::cleanup_list *cleanup) noexcept {
        if (!(flags & static_cast<uint32_t>(nb::detail::cast_flags::construct)) &&
            not_ready_instance(src.ptr(), bound_type())) {
            not_ready_ = src.ptr();
            return true;
        }
        return Base::from_python(src, flags, cleanup);
    }

    // A call's own arguments are taken by the operators below, which may raise; nb::cast and
    // the casters that hold this one ask here first, where only an exception set and "no" can
    // be answered (nb::cast raises it; a holding caster refuses the argument).
    template <typename T_>
    bool can_cast() const noexcept {
        if (!not_ready_) return Base::template can_cast<T_>();
        set_not_initialised(not_ready_);
        return false;
    }

    T *checked() {
        if (not_ready_) raise_not_initialised(not_ready_);
        return Base::operator T *();
    }
    operator T *() { return checked(); }
    operator T &() { return *checked(); }
    operator T &&() { return static_cast<T &&>(*checked()); }
};

}  // namespace detail

}  // namespace zk

// Declares T's instances checked; used in T's own namespace, after its definition. Defined
// (inline, so an anonymous namespace's copy that nothing calls draws no warning), though only
// its declaration is looked up.
#define ZK_CHECKED_INSTANCES(T) \
    [[maybe_unused]] inline void zk_checked_instances(const T *) {}

namespace nanobind::detail {
template <typename T>
struct type_caster<T, std::enable_if_t<zk::detail::checks_instances<T>::value, int>>
    : zk::detail::ready_caster<T> {};
}  // namespace nanobind::detail
