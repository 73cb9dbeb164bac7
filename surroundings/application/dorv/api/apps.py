from django.apps import AppConfig


class ApiConfig(AppConfig):
    name = "dorv.api"
    label = "api"
