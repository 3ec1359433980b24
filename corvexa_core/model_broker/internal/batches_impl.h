// Template definition of ModelBroker::run_concurrent_tasks; included by model_broker_impl.h.
